// The live summary of a started workspace: a record kept in memory that
// follows the coding agent's transcript while the session runs (last
// activity, last reply, token totals) and that, when asked, becomes a
// WorkspaceSummary with git statistics of the worktree counted at that moment.
// Nothing is persisted: after an agent restart every workspace reads as
// "starting" until it is started again.
//
// A running summary owns two threads, the transcript watcher and the consumer
// that applies its events; stop() (and the destructor) ends and joins them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "conversation/record.h"
#include "conversation/watcher.h"
#include "protocol/protocol.h"

namespace ostrel::workspace {

inline constexpr std::string_view kSummaryStarting = "starting";
inline constexpr std::string_view kSummaryRunning = "running";
inline constexpr std::string_view kSummaryExited = "exited";

using WallClock = std::chrono::system_clock;
// The wall clock; tests pass their own to check the time arithmetic.
using NowFunc = std::function<WallClock::time_point()>;
// Whether the workspace's session still runs; asked while a summary runs.
using AliveFunc = std::function<bool()>;

// How often a running summary asks whether its session still runs.
inline constexpr std::chrono::milliseconds kAliveCheckInterval{1000};

class Summary {
 public:
  // A record "running", started now (by `now`, or the system clock), not yet
  // following any transcript. `env` is the environment of its git runs (the
  // session environment).
  Summary(std::string workspace_id, std::string worktree, std::vector<std::string> env,
          NowFunc now = {});
  // Ends a run that is still going and waits for its threads.
  ~Summary();
  Summary(const Summary&) = delete;
  Summary& operator=(const Summary&) = delete;

  const std::string& workspace_id() const { return workspace_id_; }
  const std::string& worktree() const { return worktree_; }

  // Starts following the transcript that `path_fn` names (asked at every
  // poll, read from its first byte) unless a run is already going. A record
  // that was stopped starts over as a fresh one -- "running", started now, no
  // end time, no reply -- so a session begun again never reads as exited.
  // `path_fn` runs on the watcher's thread. While it runs, `alive` (when
  // given) is asked every `alive_interval`; a session that ended by itself
  // ends the record as stop() does, at the time that was noticed.
  void start(conversation::PathFunc path_fn, AliveFunc alive = {},
             std::chrono::milliseconds alive_interval = kAliveCheckInterval);
  // Marks the record "exited" at now and ends the run, waiting for its
  // threads. Safe to call when nothing runs (the end time is set again,
  // unless the session was seen to end by itself).
  void stop();

  // Applies one transcript event: the activity time becomes now; an
  // assistant message's last non-empty text block becomes the last reply.
  void apply_event(const conversation::Event& event);

  // The record as a WorkspaceSummary, with git statistics counted now in the
  // worktree (outside the record's lock; the git runs are bound to ctx).
  protocol::WorkspaceSummary snapshot(const base::ContextPtr& ctx);

  // Whether a watcher and consumer run (for tests).
  bool running() const;

 private:
  // One start..stop: the context that ends it and its two threads.
  struct Run {
    base::ContextPtr ctx;
    std::shared_ptr<conversation::EventQueue> queue;
    std::jthread watcher;
    std::jthread consumer;
  };

  void consume(const base::ContextPtr& ctx, conversation::EventQueue& queue, const AliveFunc& alive,
               std::chrono::milliseconds alive_interval);
  // The session ended by itself: the record ends as at a stop; the run's
  // threads end and are joined by the next start, stop or the destructor.
  void session_ended(const base::ContextPtr& run_ctx);
  static void finish(std::unique_ptr<Run> run);

  const std::string workspace_id_;
  const std::string worktree_;
  const std::vector<std::string> env_;
  const NowFunc now_;

  mutable std::mutex mu_;  // guards the fields below
  WallClock::time_point started_at_;
  std::optional<WallClock::time_point> ended_at_;
  std::string state_;
  WallClock::time_point last_activity_at_;
  protocol::TokenUsageAmounts token_usage_;  // no event adds to it
  std::string last_assistant_message_;
  bool has_assistant_message_ = false;
  // Set while the watcher and consumer run, and after the session ended by
  // itself until the run is joined (its context is then done).
  std::unique_ptr<Run> run_;
};

// The live summaries of the workspaces started in this run of the agent.
// Safe from any thread; the map lock is never held while a summary starts,
// stops or counts.
class Summaries {
 public:
  // `env`: the environment of the summaries' git runs (the session
  // environment); `alive_interval`: how often a running summary asks
  // whether its session still runs.
  explicit Summaries(std::vector<std::string> env,
                     std::chrono::milliseconds alive_interval = kAliveCheckInterval)
      : env_(std::move(env)), alive_interval_(alive_interval) {}
  // Ends every summary and waits for its threads.
  ~Summaries() { end_all(); }
  Summaries(const Summaries&) = delete;
  Summaries& operator=(const Summaries&) = delete;

  // Makes the summary when missing and starts following the transcript that
  // `path_fn` names (nothing happens to one that runs); an existing summary
  // keeps its worktree. `alive` tells a session that ended by itself (see
  // Summary::start).
  void begin(const std::string& workspace_id, const std::string& worktree,
             conversation::PathFunc path_fn, AliveFunc alive = {});
  // Ends the summary when there is one.
  void end(const std::string& workspace_id);
  // The summary with git statistics counted now, or a "starting" one when
  // the workspace was not begun. Never fails.
  protocol::WorkspaceSummary of(const base::ContextPtr& ctx, const std::string& workspace_id);
  // Ends every summary and waits for their threads.
  void end_all();
  // Drops the workspace's summary; one that still ran is ended outside the
  // map lock.
  void forget(const std::string& workspace_id);

 private:
  std::shared_ptr<Summary> find(const std::string& workspace_id);

  const std::vector<std::string> env_;
  const std::chrono::milliseconds alive_interval_;
  std::mutex mu_;  // guards summaries_
  std::map<std::string, std::shared_ptr<Summary>> summaries_;
};

// What a workspace that has not been started since the agent started reads
// as: "starting", both times now, everything else empty. Runs no git.
protocol::WorkspaceSummary starting_summary(NowFunc now = {});

struct GitStats {
  int64_t changed_files = 0;
  std::vector<std::string> files_touched;  // sorted, each once
  int64_t commit_count = 0;
};

// The three counts below, one after the other; nothing for an empty worktree.
// Each runs `git -C worktree ...` as git_command() makes it with `env` (the
// session environment), bound to ctx, reading standard output only; a failed
// run counts as no output.
GitStats git_stats(const base::ContextPtr& ctx, const std::string& worktree,
                   const std::vector<std::string>& env);
// Paths of `git status --porcelain=v1 -uall` as git prints them (quoted when
// git quotes them); of a rename, the new name only.
std::vector<std::string> git_status_paths(const base::ContextPtr& ctx, const std::string& worktree,
                                          const std::vector<std::string>& env);
// Paths touched by the commits ahead of the upstream, each once, first
// occurrence kept; none without an upstream.
std::vector<std::string> git_log_paths(const base::ContextPtr& ctx, const std::string& worktree,
                                       const std::vector<std::string>& env);
// Commits ahead of the upstream; 0 without one or on any unexpected output.
int64_t git_commit_count(const base::ContextPtr& ctx, const std::string& worktree,
                         const std::vector<std::string>& env);

// RFC 3339 in UTC with whole seconds (cut, not rounded) and "Z".
std::string format_utc(WallClock::time_point t);

}  // namespace ostrel::workspace
