// The workspace service: what request handlers, streams, archive/restore and
// the engine adapter call. One Service is made at start and shared by them
// all; all members are safe to call from any thread. Its parts keep headers
// of their own: facts.h (the persisted record), session_env.h (what children
// get of the agent's environment), git.h (the git runner), delivery.h
// (message delivery state), summary.h (live summaries), launch.h (sessions),
// transcript_location.h and turn_counter.h (transcripts).
//
// Data root layout (ROOT = root(), ID = workspace id):
//   ROOT/workspaces/ID           the workspace's git worktree (not in place)
//   ROOT/facts/ID.json           the facts file; ID.json.tmp while it is written
//   ROOT/casts/ID/session.cast   the terminal recording
//   ROOT/conversations/ID.jsonl  the engine transcript
//   ROOT/repo.git                the repository mirror, provided from outside
//
// Lock order: a workspace's lifecycle lock, then its send lock, then at most
// one of the map locks (facts_mu_, send_mu_, life_mu_, summaries_mu_,
// recorders_mu_, launches_mu_). Map locks are held only for the map access -- never while
// a workspace lock is awaited or a process runs -- except that get_facts reads
// the facts file, and forget_workspace deletes it, under facts_mu_.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "claude/permission_mode.h"
#include "protocol/protocol.h"
#include "tmux/tmux.h"
#include "workspace/delivery.h"
#include "workspace/engine.h"
#include "workspace/facts.h"
#include "workspace/session_env.h"
#include "workspace/transcript_location.h"

namespace ostrel::cast {
class Recorder;
}

namespace ostrel::workspace {

class Summary;
class TurnCounter;

// Pacing of the readiness wait after a launch. Tests shorten the waits.
struct ReadyTimings {
  std::chrono::milliseconds limit{15000};         // the wait gives up after this
  std::chrono::milliseconds ready_after{2000};    // the prompt counts from then on
  std::chrono::milliseconds enter_interval{1000}; // between trust-question Enters
  std::chrono::milliseconds poll{250};
};

struct ServiceOptions {
  // The agent's environment; nullopt: this process's.
  std::optional<std::vector<std::string>> environment;
  // The tmux server to reach; nullopt: the process-wide settings as they are
  // when the service is made (later changes do not move it).
  std::optional<tmux::Settings> tmux;
  // Values masked wherever terminal output is shown, besides those of the
  // environment (the agent's own secret, which is not in any environment).
  std::vector<std::string> masked;
  // The home folder under which transcripts lie; nullopt: $HOME at each use.
  std::optional<std::string> home;
  DeliveryTimings delivery;
};

class Service {
 public:
  explicit Service(std::string root, ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  const std::string& root() const { return root_; }
  const tmux::Manager& tmux() const { return tmux_; }
  // The session environment (see session_environment).
  const std::vector<std::string>& env() const { return env_; }

  // Set once at start, before the first request.
  void set_default_permission_mode(claude::PermissionMode mode) {
    default_permission_mode_ = std::move(mode);
  }
  const claude::PermissionMode& default_permission_mode() const {
    return default_permission_mode_;
  }
  // Makes every session operation go to `engine`. Set once at start, before
  // the first request.
  void use_engine(std::shared_ptr<Engine> engine) { jcode_ = std::move(engine); }

  // "ws-" followed by the id.
  static std::string session_name(std::string_view workspace_id);
  std::vector<std::string> redaction_secrets() const { return secrets_; }

  // ---- store ----------------------------------------------------------

  // The folder the workspace's coding agent works in: the facts' repo_path
  // for a known in-place workspace, else ROOT/workspaces/ID (existing or not).
  std::string worktree_path(const std::string& workspace_id);
  // ROOT/workspaces/ID whatever the facts say: the folder the agent owns.
  std::string managed_worktree_path(const std::string& workspace_id) const;
  // ROOT/repo.git.
  std::string mirror_path() const;
  // The home folder under which transcripts lie; "" when it is unknown.
  std::string home_dir() const { return home(); }
  std::string cast_dir(const std::string& workspace_id) const;
  std::string cast_path(const std::string& workspace_id) const;
  std::string facts_path(const std::string& workspace_id) const;

  // The cached facts, or those read from the facts file (then cached).
  // nullopt when neither exists or the file does not decode; a failure is
  // never cached.
  std::optional<WorkspaceFacts> get_facts(const std::string& workspace_id);
  // Caches the whole record, then replaces the facts file through ID.json.tmp
  // and a rename. A failed write leaves at most the old file in place, is
  // logged, and is returned so that an operation that reports success to its
  // client can report the failure instead. The cache keeps the new record.
  base::Status set_facts(const std::string& workspace_id, const WorkspaceFacts& facts);

  // Takes the workspace's lifecycle lock, waiting while another holder keeps
  // it; released when the returned lock goes out of scope.
  std::unique_lock<std::mutex> lock_lifecycle(const std::string& workspace_id);

  // `git -C dir words...` with the session environment plus
  // GIT_TERMINAL_PROMPT=0, bound to ctx. Gives standard output as written;
  // fails with "git WORD: run error: stderr+stdout (trimmed)".
  base::Result<std::string> git_raw(const base::ContextPtr& ctx, const std::string& dir,
                                    const std::vector<std::string>& words) const;
  // git_raw with the output trimmed of white space at both ends.
  base::Result<std::string> git(const base::ContextPtr& ctx, const std::string& dir,
                                const std::vector<std::string>& words) const;
  // A question to git: the trimmed output, or nullopt when git ran and
  // answered with a failing exit status ("not a repository", "no such
  // commit"). Only a run that did not complete is an error (as git() words
  // it): git could not be started, was killed, or the context ended.
  base::Result<std::optional<std::string>> git_query(const base::ContextPtr& ctx,
                                                     const std::string& dir,
                                                     const std::vector<std::string>& words) const;

  // The workspaces made from folders on this machine, newest first (by
  // createdAt; equal times in file-name order, none last). Never fails.
  std::vector<protocol::LocalSession> local_sessions(const base::ContextPtr& ctx);

  // Whether the workspace's session runs (tmux has it, or the engine does).
  bool session_alive(const base::ContextPtr& ctx, const std::string& workspace_id);

  // ---- prompt delivery and transcripts ---------------------------------

  // The workspace's send state, made on first use, not locked.
  std::shared_ptr<SendState> send_lock(const std::string& workspace_id);
  // Clears the staged prompt under the send lock.
  void forget_staged_prompt(const std::string& workspace_id);
  // Pastes `content` into the workspace's session and presses Enter until its
  // transcript shows one more user turn (or hands it to the engine). Runs on
  // a context of its own, not the request's.
  base::Status send_message(const std::string& workspace_id, const std::string& content);
  // User turns of the workspace's transcript(s).
  int64_t user_turns(const std::string& workspace_id);
  // The same, read through `counter`, which a delivery keeps from one Enter
  // to the next so that only appended bytes are read again.
  int64_t user_turns(const std::string& workspace_id, TurnCounter& counter);
  // The project folder of the workspace's working folder (the data root
  // stands in for an unknown home folder).
  std::string claude_conv_dir(const std::string& workspace_id);
  // The current transcript: the conversation id's file for a fixed id, else
  // the latest-modified ".jsonl" of the project folder; empty when none.
  std::string transcript_path(const std::string& workspace_id);

  // ---- sessions (launch.cpp) --------------------------------------------

  // Starts the workspace's coding agent in the tmux session "ws-ID" (or on
  // the engine), records its terminal, waits until it is ready and begins its
  // summary; on a session that already runs it only hides the status line and
  // begins the summary. Gives the session name. `token`, when not empty,
  // becomes the session's CLAUDE_CODE_OAUTH_TOKEN.
  base::Result<std::string> start(const base::ContextPtr& ctx, const std::string& workspace_id,
                                  const std::string& token);
  // Replaces the session with a new run that continues the conversation;
  // holds the send lock throughout, so no message is delivered meanwhile.
  base::Result<std::string> resume(const base::ContextPtr& ctx, const std::string& workspace_id,
                                   const std::string& token);
  // Ends a start's or resume's readiness wait (which then answers
  // stopped_while_starting_error()), the recording and the summary, then
  // kills the session; success when there is none. Takes no workspace lock.
  base::Status stop(const base::ContextPtr& ctx, const std::string& workspace_id);
  // The facts' mode, else the service default, else "acceptEdits" for a
  // workspace on this machine and "bypassPermissions" for one of the mirror.
  claude::PermissionMode permission_mode(const std::string& workspace_id);
  std::string orientation(const std::string& workspace_id, const std::string& worktree);
  // The command words: --resume ID once the fixed conversation's transcript
  // exists, --session-id ID before, else --continue when `cont`, else plain.
  std::vector<std::string> launch_command(const std::string& workspace_id,
                                          const std::string& worktree, bool cont);
  // Waits (at most ReadyTimings::limit, less when ctx ends) until the pane
  // shows the prompt, answering the folder-trust question with Enter when
  // `accept`. Never fails.
  void wait_claude_ready(const base::ContextPtr& ctx, const std::string& session, bool accept);
  void start_recorder(const base::ContextPtr& ctx, const std::string& workspace_id);
  void stop_recorder(const base::ContextPtr& ctx, const std::string& workspace_id);
  // Set once, before the first start (tests).
  void set_ready_timings(ReadyTimings timings) { ready_timings_ = timings; }

  // ---- live summaries (summary.cpp) -------------------------------------

  // Makes the summary when missing and starts following the transcript
  // (nothing happens to one that runs); an existing summary keeps its worktree.
  void begin_summary(const std::string& workspace_id, const std::string& worktree);
  // Ends the summary when there is one.
  void end_summary(const std::string& workspace_id);
  // The summary with git statistics counted now, or a "starting" one when
  // the workspace was not started in this run of the agent. Never fails.
  protocol::WorkspaceSummary summary_of(const base::ContextPtr& ctx,
                                        const std::string& workspace_id);
  // Ends every summary and waits for their threads: their transcript lookups
  // call into this service, so the destructor runs this first.
  void end_all_summaries();

  // ---- changes (changes.cpp) --------------------------------------------

  // The worktree's changed files (at most kMaxChangedFiles); an empty list
  // for an in-place workspace, without running git.
  base::Result<std::vector<protocol::ChangedFile>> changes(const base::ContextPtr& ctx,
                                                           const std::string& workspace_id);
  // One changed file's diff, cut at kMaxDiffBytes. Fails with
  // invalid_path_error() or not_in_change_set_error() (compare with is()).
  base::Result<std::string> file_diff(const base::ContextPtr& ctx, const std::string& workspace_id,
                                      const std::string& path);

  // ---- creation and removal (create.cpp) --------------------------------

  // Records the workspace's facts and provides its folder: a new worktree on
  // a new branch (from repo_path, or from ROOT/repo.git when it is empty), or
  // the folder itself when it holds no repository with a commit. Gives the
  // folder. Fails with bypass_refused_error() for "bypassPermissions" on a
  // folder on this machine.
  base::Result<std::string> create(const base::ContextPtr& ctx, const std::string& workspace_id,
                                   const std::string& branch, const std::string& base_branch,
                                   const std::string& repo_path, const claude::PermissionMode& mode,
                                   const std::string& title);
  // Stops the session, removes the worktree (never an in-place folder, never
  // the branch) and forgets the workspace.
  base::Status destroy(const base::ContextPtr& ctx, const std::string& workspace_id);
  // Drops the facts (cache and file), the summary and the recorder entries;
  // stops nothing.
  void forget_workspace(const std::string& workspace_id);

 private:
  std::string home() const;
  base::Clock::time_point now() const;

  class LaunchRegistration;
  enum class LaunchKind { kStart, kResume };
  // start and resume: a resume replaces a running session and continues the
  // conversation; a start leaves a running session as it is.
  base::Result<std::string> launch(const base::ContextPtr& ctx, const std::string& workspace_id,
                                   const std::string& token, LaunchKind kind);
  // Launches in progress (a start or resume, at most one per workspace under
  // its lifecycle lock): the launch's own context, ended by a stop.
  base::ContextPtr begin_launch(const std::string& workspace_id, const base::ContextPtr& ctx);
  void end_launch(const std::string& workspace_id);
  // The tail of a launch after new-session: recording, readiness wait and
  // summary; an error when a stop came meanwhile, with no summary left running.
  base::Result<std::string> finish_launch(const base::ContextPtr& ctx,
                                          const base::ContextPtr& launch,
                                          const std::string& workspace_id,
                                          const std::string& worktree);

  // Fields in the order of the service's record.
  std::string root_;
  tmux::Manager tmux_;
  std::vector<std::string> env_;
  std::vector<std::string> secrets_;

  std::mutex facts_mu_;  // guards facts_
  std::map<std::string, WorkspaceFacts> facts_;

  std::mutex send_mu_;  // guards send_locks_
  std::map<std::string, std::shared_ptr<SendState>> send_locks_;

  std::mutex life_mu_;  // guards life_locks_
  std::map<std::string, std::unique_ptr<std::mutex>> life_locks_;

  std::mutex summaries_mu_;  // guards summaries_
  std::map<std::string, std::shared_ptr<Summary>> summaries_;

  std::mutex recorders_mu_;  // guards recorders_
  std::map<std::string, std::shared_ptr<cast::Recorder>> recorders_;

  std::mutex launches_mu_;  // guards launches_
  std::map<std::string, base::ContextPtr> launches_;

  std::shared_ptr<Engine> jcode_;  // none: sessions are `claude` runs in tmux
  claude::PermissionMode default_permission_mode_;

  // Not part of the record: what tests replace.
  std::optional<std::string> home_override_;
  DeliveryTimings delivery_;
  ReadyTimings ready_timings_;
};

}  // namespace ostrel::workspace
