// Message delivery: the staged prompt, the send locks, the pacing, and the delivery itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tmux/tmux.h"
#include "workspace/turn_counter.h"

namespace ostrel::workspace {

// Looks for a message among the records that a workspace's transcripts (the
// ".jsonl" files of its project folder) gained since the watch was made: the
// files there then are read from where they ended, files made later (a new
// conversation) from their start.
class MessageWatch {
 public:
  MessageWatch() = default;
  explicit MessageWatch(std::string folder);

  // Whether a record read since holds `content` as `claude` takes a typed
  // message (claude::records_message).
  bool seen(const std::string& content);
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::shared_ptr<AppendedLines> lines_;  // shared by copies: a staged watch goes on reading
};

// A message whose delivery was not confirmed, kept so that sending the same
// text again soon presses Enter instead of pasting it a second time.
struct StagedPrompt {
  std::string content;
  MessageWatch watch;  // made before the text was pasted
  base::Clock::time_point at;
};

// One per workspace id, never removed. `mu` is the workspace's send lock and
// guards `staged`.
struct SendState {
  std::mutex mu;
  std::optional<StagedPrompt> staged;

  // Called with `mu` held. Clears the staged prompt whatever follows and
  // gives its watch when it applies: same content byte for byte, staged at
  // most kStagedPromptLifetime before `now`.
  std::optional<MessageWatch> take_staged(const std::string& content, base::Clock::time_point now);
};

inline constexpr int kMaxEnterPresses = 20;
inline constexpr std::chrono::seconds kStagedPromptLifetime{600};

// Pacing of message delivery. Tests shorten the waits and move the clock.
struct DeliveryTimings {
  std::chrono::milliseconds press_interval{400};
  std::chrono::milliseconds limit{30000};  // the delivery's own, not the request's
  std::function<base::Clock::time_point()> now;  // empty: the steady clock
};

// The send state of every workspace, made on first use and never removed.
class SendStates {
 public:
  // The workspace's send state, not locked.
  std::shared_ptr<SendState> get(const std::string& workspace_id);
  // Clears the staged prompt under the send lock.
  void forget_staged(const std::string& workspace_id);

 private:
  std::mutex mu_;  // guards states_, held only for the map access
  std::map<std::string, std::shared_ptr<SendState>> states_;
};

// A watch of the workspace's transcripts made now.
using WatchTranscripts = std::function<MessageWatch()>;

// The error of a message that found `claude` asking a question.
base::Error waiting_for_answer_error(const std::string& session, const std::string& question);

// Pastes `content` into the tmux session `session` and presses Enter until
// the transcripts show `claude` took it, at most kMaxEnterPresses times and
// within `timings.limit` (a context of its own, not the request's). Nothing
// is typed while the screen shows a question the user has not answered: the
// delivery fails then. An unconfirmed delivery is staged in `state`; a
// staged one for the same text is only confirmed or pressed again, never
// pasted twice. Called with `state.mu` held.
base::Status deliver(const tmux::Manager& tmux, const std::string& session,
                     const std::string& content, SendState& state, const WatchTranscripts& watch,
                     const DeliveryTimings& timings);

}  // namespace ostrel::workspace
