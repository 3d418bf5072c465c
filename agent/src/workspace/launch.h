// The parts of a session launch: the command words, the readiness wait, the
// launches in progress (which a stop ends) and the recordings of sessions.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "claude/permission_mode.h"
#include "tmux/tmux.h"
#include "workspace/facts.h"

namespace ostrel::cast {
class Recorder;
}

namespace ostrel::workspace {

// The coding agent's prompt glyph (U+276F): once drawn, it takes input.
inline constexpr std::string_view kPromptGlyph = "\xe2\x9d\xaf";

// Pacing of the readiness wait after a launch. Tests shorten the waits.
struct ReadyTimings {
  std::chrono::milliseconds limit{15000};         // the wait gives up after this
  std::chrono::milliseconds ready_after{2000};    // the prompt counts from then on
  std::chrono::milliseconds enter_interval{1000}; // between trust-question Enters
  std::chrono::milliseconds poll{250};
};

// Whether the pane shows the coding agent's folder-trust question.
bool is_trust_dialog(std::string_view pane_text);

// The last `count` non-empty lines of a pane's text, joined by "; ", without
// tmux's "Pane is dead" line.
std::string last_lines(std::string_view pane, size_t count);

// What a start or resume answers when the workspace was stopped while it
// waited for the coding agent to be ready (compare with is()).
const base::Error& stopped_while_starting_error();

// The facts' mode, else `fallback` (the agent's default) when not empty, else
// "acceptEdits" for a workspace on this machine and "bypassPermissions" for
// one of the mirror.
claude::PermissionMode launch_permission_mode(const std::optional<WorkspaceFacts>& facts,
                                              const claude::PermissionMode& fallback);

// The command words: for a fixed conversation id, --resume ID once its
// transcript exists (`has_transcript`) and --session-id ID before; else
// --continue once the workspace has a transcript, else plain. Start and
// resume alike: `claude --continue` refuses a folder without a conversation.
std::vector<std::string> launch_command(const std::optional<WorkspaceFacts>& facts,
                                        const claude::PermissionMode& mode,
                                        const std::string& orientation, bool has_transcript);

// Waits (at most timings.limit, less when ctx ends or the session's command
// ends) until the pane of `session` shows the prompt, answering the
// folder-trust question with Enter when `accept`. Never fails; gives the last
// pane text that showed a line of its command.
std::string wait_until_ready(const base::ContextPtr& ctx, const tmux::Manager& tmux,
                             const std::string& session, bool accept,
                             const ReadyTimings& timings);

// Launches in progress, at most one per workspace (under its lifecycle lock):
// each has a context of its own that a stop ends.
class Launches {
 public:
  // A launch in progress for the lifetime of this object.
  class Registration {
   public:
    Registration(Launches& launches, std::string workspace_id, const base::ContextPtr& parent)
        : launches_(launches), workspace_id_(std::move(workspace_id)),
          ctx_(launches.begin(workspace_id_, parent)) {}
    ~Registration() { launches_.end(workspace_id_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Ends with the parent, or earlier through cancel().
    const base::ContextPtr& ctx() const { return ctx_; }

   private:
    Launches& launches_;
    const std::string workspace_id_;
    const base::ContextPtr ctx_;
  };

  // Ends the workspace's launch in progress, if any.
  void cancel(const std::string& workspace_id);

 private:
  base::ContextPtr begin(const std::string& workspace_id, const base::ContextPtr& parent);
  void end(const std::string& workspace_id);

  std::mutex mu_;  // guards launches_
  std::map<std::string, base::ContextPtr> launches_;
};

// The terminal recordings of running sessions, one per workspace, masked as
// viewers' terminals are.
class Recorders {
 public:
  Recorders(tmux::Settings tmux, std::vector<std::string> secrets)
      : tmux_(std::move(tmux)), secrets_(std::move(secrets)) {}

  // Stops the workspace's recording, then records `session` into `cast_path`.
  // A session can run unrecorded; the recorder stays filed either way, so
  // that a stop finds it.
  void start(const base::ContextPtr& ctx, const std::string& workspace_id,
             const std::string& session, const std::string& cast_path);
  // Stops and drops the workspace's recording, if any.
  void stop(const base::ContextPtr& ctx, const std::string& workspace_id);
  // Drops the workspace's recorder without stopping it first (its destructor
  // stops one that still runs, outside the map lock).
  void forget(const std::string& workspace_id);

 private:
  std::shared_ptr<cast::Recorder> take(const std::string& workspace_id);

  const tmux::Settings tmux_;
  const std::vector<std::string> secrets_;
  std::mutex mu_;  // guards recorders_
  std::map<std::string, std::shared_ptr<cast::Recorder>> recorders_;
};

}  // namespace ostrel::workspace
