// The workspace service: what request handlers, streams, archive/restore and
// `main` call. One Service is made at start and shared by them all; all
// members are safe to call from any thread.
//
// Behind it lie parts with headers of their own: store.h (data-root layout
// and the facts store), git.h (the git runner), session_env.h (what children
// get of the agent's environment), locks.h (lifecycle locks), delivery.h
// (message delivery), launch.h (launch steps, launches in progress,
// recordings), summary.h (live summaries), transcript_location.h and
// turn_counter.h (transcripts), create.h and changes.h, engine.h (the seam an
// outside engine implements).
//
// Lock order: a workspace's lifecycle lock, then its send lock, then at most
// one map lock of a part. Map locks are held only for the map access -- never
// while a workspace lock is awaited or a process runs -- except that the facts
// store reads and deletes facts files under its lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "claude/permission_mode.h"
#include "conversation/watcher.h"
#include "protocol/protocol.h"
#include "tmux/tmux.h"
#include "workspace/delivery.h"
#include "workspace/engine.h"
#include "workspace/facts.h"
#include "workspace/journal.h"
#include "workspace/launch.h"

namespace ostrel::workspace {

class GitRunner;
class LockTable;
class Store;
class SessionProcesses;
class Summaries;
class Transcripts;

struct ServiceOptions {
  // The agent's environment; nullopt: this process's.
  std::optional<std::vector<std::string>> environment;
  // The tmux server that sessions run on (empty fields: tmux's defaults).
  tmux::Settings tmux;
  // The program each session's pane runs first to take its environment
  // (tmux/launcher.h); empty: the one beside the running program.
  std::string launcher;
  // Values masked wherever terminal output is shown, besides those of the
  // environment (the agent's own secret, which is not in any environment).
  std::vector<std::string> masked;
  // The home folder under which transcripts lie; nullopt: $HOME at each use.
  std::optional<std::string> home;
  // The permission mode of workspaces whose facts name none; empty: the
  // mode follows where the workspace comes from.
  claude::PermissionMode default_permission_mode;
  // When set, every session operation goes to it instead of `claude` in tmux.
  std::shared_ptr<Engine> engine;
  DeliveryTimings delivery;
  ReadyTimings ready;
};

class Service {
 public:
  explicit Service(std::string root, ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // "ws-" followed by the id.
  static std::string session_name(std::string_view workspace_id);

  // The tmux server the sessions run on.
  const tmux::Manager& tmux() const { return tmux_; }
  // The session environment (see session_environment).
  const std::vector<std::string>& env() const { return env_; }
  // The values masked in terminal output and recordings.
  std::vector<std::string> redaction_secrets() const { return secrets_; }

  // ---- where things lie --------------------------------------------------

  // The folder the workspace's coding agent works in: the facts' repo_path
  // for a known in-place workspace, else ROOT/workspaces/ID (existing or not).
  std::string worktree_path(const std::string& workspace_id);
  // ROOT/workspaces/ID whatever the facts say: the folder the agent owns.
  std::string managed_worktree_path(const std::string& workspace_id) const;
  // ROOT/repo.git.
  std::string mirror_path() const;
  // ROOT/casts/ID/session.cast.
  std::string cast_path(const std::string& workspace_id) const;
  // The home folder under which transcripts lie; "" when it is unknown.
  std::string home_dir() const;
  // The project folder of the workspace's working folder, where `claude`
  // writes its transcripts (the data root stands in for an unknown home).
  std::string claude_conv_dir(const std::string& workspace_id);
  // The current transcript (the engine's, with an engine): the file of the
  // conversation the session works on, see Transcripts::current; empty when
  // none.
  std::string transcript_path(const std::string& workspace_id);
  // The same with the event id of its first byte, for the event streams and
  // the summary: ids keep growing when the session moves on to a new
  // conversation.
  conversation::Transcript transcript(const std::string& workspace_id);

  // Records the workspace's facts (see Store::set): a failed write is
  // logged and returned, and the service goes on with the old record.
  base::Status set_facts(const std::string& workspace_id, const WorkspaceFacts& facts);
  // The workspace's facts; nullopt when it has none; "read facts ID: ..."
  // when its facts file is damaged (see Store::load).
  base::Result<std::optional<WorkspaceFacts>> facts(const std::string& workspace_id);
  // One "read facts ID: ..." error per facts file that cannot be read, for
  // the start-up log.
  std::vector<base::Error> unreadable_facts();

  // ---- workspaces ----------------------------------------------------------

  // Records the workspace's facts and provides its folder: a new worktree on
  // a new branch (from repo_path, or from ROOT/repo.git when it is empty), or
  // the folder itself when it holds no repository with a commit. Gives the
  // folder. Fails with bypass_refused_error() for "bypassPermissions" on a
  // folder on this machine. A worktree already at ROOT/workspaces/ID is
  // taken as it is (locked or not; repaired when its repository moved);
  // any other folder there is refused, except what git's own lock marks as
  // an add that never finished. All or nothing: the add runs under a
  // journal record, and a failure (the facts write included) leaves no
  // folder, registration or branch of it.
  base::Result<std::string> create(const base::ContextPtr& ctx, const std::string& workspace_id,
                                   const std::string& branch, const std::string& base_branch,
                                   const std::string& repo_path, const claude::PermissionMode& mode,
                                   const std::string& title);
  // Stops the session, removes the worktree (never an in-place folder, never
  // the branch, never another worktree's registration) and forgets the
  // workspace. A crash in the removal leaves a journal record that the next
  // start finishes.
  base::Status destroy(const base::ContextPtr& ctx, const std::string& workspace_id);
  // Takes the workspace's lifecycle lock (see LockTable): restore and
  // archive hold it for their whole run, as create and destroy do.
  std::unique_lock<std::mutex> lock_lifecycle(const std::string& workspace_id);
  // The records of changes under way (ROOT/journal).
  const Journal& journal() const { return *journal_; }
  // Settles the workspace's change that its journal record says is under
  // way: finishes what can be finished (a destroy; a restore past its
  // swap; a create whose worktree and facts are whole), else undoes it,
  // deleting only what the record says was made and putting back what it
  // says was set aside. Nothing without a record is touched. The caller
  // holds the lifecycle lock; the record goes once the change is settled
  // and stays when something could not be put right ("settle ID: CAUSE").
  base::Status settle(const base::ContextPtr& ctx, const std::string& workspace_id);
  // settle() of every record, at start before serving; logs what it does.
  void settle_all(const base::ContextPtr& ctx);
  // The workspaces made from folders on this machine, newest first (by
  // createdAt; equal times in file-name order, none last). Never fails.
  std::vector<protocol::LocalSession> local_sessions(const base::ContextPtr& ctx);

  // ---- sessions --------------------------------------------------------------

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
  // resume() by a caller that holds the lifecycle lock already (`held`),
  // which the resume keeps and releases.
  base::Result<std::string> resume(const base::ContextPtr& ctx, const std::string& workspace_id,
                                   const std::string& token, std::unique_lock<std::mutex> held);
  // Ends a start's or resume's readiness wait (which then answers
  // stopped_while_starting_error()), the recording and the summary, then
  // kills the session; success when there is none. Takes no workspace lock.
  base::Status stop(const base::ContextPtr& ctx, const std::string& workspace_id);
  // Whether the workspace's session runs (tmux has it, or the engine does).
  bool session_alive(const base::ContextPtr& ctx, const std::string& workspace_id);
  // Pastes `content` into the workspace's session and presses Enter until its
  // transcript shows one more user turn (or hands it to the engine); see
  // deliver(). Runs on a context of its own, not the request's.
  base::Status send_message(const std::string& workspace_id, const std::string& content);

  // ---- what a workspace shows ------------------------------------------------

  // The live summary with git statistics counted now, or a "starting" one
  // when the workspace was not started in this run of the agent. Never fails.
  protocol::WorkspaceSummary summary_of(const base::ContextPtr& ctx,
                                        const std::string& workspace_id);
  // The worktree's changed files (at most kMaxChangedFiles); an empty list
  // for an in-place workspace, without running git.
  base::Result<std::vector<protocol::ChangedFile>> changes(const base::ContextPtr& ctx,
                                                           const std::string& workspace_id);
  // One changed file's diff, cut at kMaxDiffBytes. Fails with
  // invalid_path_error() or not_in_change_set_error() (compare with is()).
  base::Result<std::string> file_diff(const base::ContextPtr& ctx, const std::string& workspace_id,
                                      const std::string& path);

 private:
  enum class LaunchKind { kStart, kResume };
  // start and resume: a resume replaces a running session and continues the
  // conversation; a start leaves a running session as it is.
  // `held`: the lifecycle lock, when the caller took it; else taken here.
  base::Result<std::string> launch(const base::ContextPtr& ctx, const std::string& workspace_id,
                                   const std::string& token, LaunchKind kind,
                                   std::unique_lock<std::mutex> held);
  // launch(), with one log line "start ws-ID: ..." when it fails.
  base::Result<std::string> logged_launch(const base::ContextPtr& ctx,
                                          const std::string& workspace_id,
                                          const std::string& token, LaunchKind kind,
                                          std::unique_lock<std::mutex> held = {});
  // Whether the worktree ROOT/workspaces/ID is one of the mirror's: its
  // ".git" link names the mirror. Anything else, unknown included, counts
  // as a folder on this machine.
  bool of_mirror(const base::ContextPtr& ctx, const std::string& worktree);
  // The parts of settle() by the record's kind.
  base::Status settle_create(const base::ContextPtr& ctx, const JournalRecord& record);
  base::Status settle_destroy(const base::ContextPtr& ctx, const JournalRecord& record);
  base::Status settle_restore(const base::ContextPtr& ctx, const JournalRecord& record);
  // The worktree removal of destroy and of its settling.
  base::Status remove_worktree(const base::ContextPtr& ctx, const std::string& wt,
                               const std::vector<std::string>& repos);
  // After the readiness wait: "start ws-ID: session ended at once: HOW:
  // LAST LINES" when the session's command has ended (its recording, summary
  // and dead pane then go), the lines from the pane or else from `seen` (what
  // the wait saw last); else nothing, and the session ends with its command
  // from now on.
  std::optional<base::Error> ended_at_once(const base::ContextPtr& ctx,
                                           const std::string& workspace_id,
                                           const std::string& seen);
  // The tail of a launch after new-session: readiness wait and summary; an
  // error when a stop came meanwhile, with no summary left running.
  base::Result<std::string> finish_launch(const base::ContextPtr& ctx,
                                          const base::ContextPtr& launch,
                                          const std::string& workspace_id,
                                          const std::string& worktree);
  void begin_summary(const std::string& workspace_id, const std::string& worktree);
  // Notes the process of the workspace's session pane (see SessionProcesses).
  void note_session_process(const base::ContextPtr& ctx, const std::string& workspace_id);
  // Whether the workspace's session still runs, for its summary: asked of
  // the engine, or of the noted process, else of tmux.
  bool summary_session_alive(const std::string& workspace_id);
  // Drops the facts (cache and file), the summary and the recorder entries;
  // stops nothing.
  void forget_workspace(const std::string& workspace_id);

  // Constant after construction.
  std::vector<std::string> env_;
  std::vector<std::string> secrets_;
  tmux::Manager tmux_;
  const std::shared_ptr<Engine> engine_;  // none: sessions are `claude` runs in tmux
  const claude::PermissionMode default_permission_mode_;
  const DeliveryTimings delivery_;
  const ReadyTimings ready_;

  // The parts; each guards its own state.
  std::unique_ptr<Store> store_;
  std::unique_ptr<GitRunner> git_;
  std::unique_ptr<Transcripts> transcripts_;
  std::unique_ptr<LockTable> lifecycle_;
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<SendStates> sends_;
  std::unique_ptr<Launches> launches_;
  std::unique_ptr<Recorders> recorders_;
  std::unique_ptr<SessionProcesses> processes_;
  // Last, so it goes first: its threads look transcripts up through this
  // service.
  std::unique_ptr<Summaries> summaries_;
};

}  // namespace ostrel::workspace
