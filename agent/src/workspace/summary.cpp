// Live summaries: a transcript follower per workspace plus git statistics counted on demand.
#include "workspace/summary.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/process.h"
#include "base/strings.h"
#include "workspace/git.h"

namespace ostrel::workspace {
namespace {

constexpr std::string_view kRoleAssistant = "assistant";
constexpr std::string_view kBlockText = "text";
constexpr std::string_view kRenameArrow = " -> ";
constexpr std::string_view kUpstreamRange = "@{upstream}..HEAD";

// An injected clock when one is given, otherwise the real wall clock.
WallClock::time_point read_clock(const NowFunc& now) { return now ? now() : WallClock::now(); }

// Always yields at least one line, and a trailing newline yields an empty last line: "a\nb\n"
// gives "a", "b", "". The views point into s, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Standard output of `git -C worktree words...`, or nothing when the run
// failed.
std::string git_output(const base::ContextPtr& ctx, const std::string& worktree,
                       const std::vector<std::string>& env,
                       std::initializer_list<std::string_view> words) {
  base::ProcessResult r =
      run_git(ctx, env, worktree, std::vector<std::string>(words.begin(), words.end()));
  // Any failed run, including a cancelled one, reads as empty output, so callers cannot tell a
  // failure from no output.
  if (!r.ok()) return {};
  return std::move(r.out);
}

}  // namespace

std::string format_utc(WallClock::time_point t) {
  // Floors to whole seconds, so 09:15:00.9 prints as "…T09:15:00Z"; the 20-character result fits
  // the 32-byte buffer.
  time_t secs = WallClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

Summary::Summary(std::string workspace_id, std::string worktree, std::vector<std::string> env,
                 NowFunc now)
    : workspace_id_(std::move(workspace_id)),
      worktree_(std::move(worktree)),
      env_(std::move(env)),
      now_(std::move(now)) {
  // A new summary reads as running with no activity yet; no threads exist until start().
  started_at_ = read_clock(now_);
  last_activity_at_ = started_at_;
  state_ = kSummaryRunning;
}

Summary::~Summary() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // The run is taken out under mu_ and finished outside it, because the consumer thread locks
    // mu_ in apply_event and session_ended and joining it while holding mu_ could deadlock.
    run = std::move(run_);
  }
  finish(std::move(run));
}

void Summary::start(conversation::PathFunc path_fn, AliveFunc alive,
                    std::chrono::milliseconds alive_interval) {
  std::unique_lock lock(mu_);
  if (run_ && run_->ctx->done()) {
    // The run of a session that ended by itself; its threads are ending.
    std::unique_ptr<Run> ended = std::move(run_);
    lock.unlock();
    finish(std::move(ended));
    lock.lock();
  }
  // A second start while a run is live does nothing.
  if (run_) return;
  // A record that was ended starts over: left as it was, it would read
  // "exited" with the earlier run's times while the new session runs.
  if (state_ != kSummaryRunning || ended_at_) {
    started_at_ = read_clock(now_);
    ended_at_.reset();
    state_ = kSummaryRunning;
    last_activity_at_ = started_at_;
    token_usage_ = {};
    last_assistant_message_.clear();
    has_assistant_message_ = false;
  }
  // The summary's own context: it outlives the request that began it.
  auto run = std::make_unique<Run>();
  run->ctx = base::Context::with_cancel(base::Context::background());
  run->queue = std::make_shared<conversation::EventQueue>(conversation::kQueueCapacity);
  // The watcher reads the transcript from offset 0 into the shared queue and the consumer applies
  // it; both stop when run->ctx is cancelled, and the consumer captures this, so the Summary must
  // join them before it dies, which the destructor does.
  run->watcher = std::jthread([ctx = run->ctx, queue = run->queue, fn = std::move(path_fn)] {
    conversation::Watcher watcher(fn, 0, conversation::kPollInterval);
    watcher.run(ctx, *queue);
  });
  run->consumer = std::jthread(
      [this, ctx = run->ctx, queue = run->queue, alive = std::move(alive), alive_interval] {
        consume(ctx, *queue, alive, alive_interval);
      });
  run_ = std::move(run);
}

void Summary::stop() {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // A session that ended by itself keeps the time it was seen to end.
    if (!run_ || !run_->ctx->done()) ended_at_ = read_clock(now_);
    state_ = kSummaryExited;
    run = std::move(run_);
  }
  finish(std::move(run));
}

void Summary::finish(std::unique_ptr<Run> run) {
  if (!run) return;
  // Cancelling first lets both threads leave their waits so the joins return.
  run->ctx->cancel();
  if (run->watcher.joinable()) run->watcher.join();
  if (run->consumer.joinable()) run->consumer.join();
}

bool Summary::running() const {
  std::lock_guard lock(mu_);
  // Reads false as soon as the run's context is done, even before its threads are joined.
  return run_ != nullptr && !run_->ctx->done();
}

void Summary::consume(const base::ContextPtr& ctx, conversation::EventQueue& queue,
                      const AliveFunc& alive, std::chrono::milliseconds alive_interval) {
  auto next_check = base::Clock::now() + alive_interval;
  while (!ctx->done()) {
    // With an alive check the wait is bounded by next_check; without one it waits only for an
    // event or cancellation.
    std::optional<conversation::Event> event =
        alive ? queue.pop_until(ctx, next_check) : queue.pop(ctx);
    if (event) {
      apply_event(*event);
      continue;
    }
    if (ctx->done() || queue.closed()) return;
    // The wait gave nothing before the deadline, so it waits again without asking alive().
    if (base::Clock::now() < next_check) continue;
    if (!alive()) {
      // What the transcript holds up to now still counts.
      while (auto last = queue.try_pop()) apply_event(*last);
      session_ended(ctx);
      return;
    }
    next_check = base::Clock::now() + alive_interval;
  }
}

// Runs on the consumer thread, so it only cancels and cannot join its own threads; the next start,
// stop or destruction joins them.
void Summary::session_ended(const base::ContextPtr& run_ctx) {
  std::lock_guard lock(mu_);
  // A stop or a new start may have come first; only this run's end counts.
  if (!run_ || run_->ctx != run_ctx) return;
  ended_at_ = read_clock(now_);
  state_ = kSummaryExited;
  run_ctx->cancel();
}

void Summary::apply_event(const conversation::Event& event) {
  std::lock_guard lock(mu_);
  // Any event counts as activity, whatever its role.
  last_activity_at_ = read_clock(now_);
  if (event.message.role != kRoleAssistant) return;
  for (const protocol::ContentBlock& block : event.message.content) {
    if (block.type == kBlockText && !block.text.empty()) {
      // The last non-empty text block of the last assistant message wins.
      last_assistant_message_ = block.text;
      has_assistant_message_ = true;
    }
  }
}

protocol::WorkspaceSummary Summary::snapshot(const base::ContextPtr& ctx) {
  protocol::WorkspaceSummary out;
  WallClock::time_point started, last_activity;
  std::optional<WallClock::time_point> ended;
  {
    // Fields are copied under mu_ and git runs afterwards without it, so slow git does not block
    // the consumer.
    std::lock_guard lock(mu_);
    started = started_at_;
    ended = ended_at_;
    out.state = state_;
    last_activity = last_activity_at_;
    out.token_usage = token_usage_;
    if (has_assistant_message_) out.last_assistant_message = last_assistant_message_;
  }
  WallClock::time_point until = ended ? *ended : read_clock(now_);
  auto duration = std::chrono::duration_cast<std::chrono::seconds>(until - started).count();
  // A clock that went back is clamped to zero; started 09:00:00 and now 09:01:30 gives 90.
  out.duration = std::max<int64_t>(duration, 0);
  out.started_at = format_utc(started);
  if (ended) out.ended_at = format_utc(*ended);
  out.last_activity = format_utc(last_activity);

  GitStats stats = git_stats(ctx, worktree_, env_);
  out.changed_files = stats.changed_files;
  out.files_touched = std::move(stats.files_touched);
  out.commit_count = stats.commit_count;
  return out;
}

protocol::WorkspaceSummary starting_summary(NowFunc now) {
  // For workspaces without a Summary: starting state, with the last activity equal to the start.
  protocol::WorkspaceSummary out;
  out.state = kSummaryStarting;
  out.started_at = format_utc(read_clock(now));
  out.last_activity = out.started_at;
  return out;
}

GitStats git_stats(const base::ContextPtr& ctx, const std::string& worktree,
                   const std::vector<std::string>& env) {
  GitStats stats;
  // No worktree means zero counts and no git run.
  if (worktree.empty()) return stats;
  std::vector<std::string> status = git_status_paths(ctx, worktree, env);
  std::vector<std::string> log = git_log_paths(ctx, worktree, env);
  stats.commit_count = git_commit_count(ctx, worktree, env);
  stats.changed_files = static_cast<int64_t>(status.size());
  // Status paths and commit paths are merged and deduplicated: status {b, a} and log {a, c} give
  // changed_files 2 and files_touched {a, b, c}.
  std::set<std::string> touched(status.begin(), status.end());  // byte-wise order
  touched.insert(log.begin(), log.end());
  stats.files_touched.assign(touched.begin(), touched.end());
  return stats;
}

std::vector<std::string> git_status_paths(const base::ContextPtr& ctx, const std::string& worktree,
                                          const std::vector<std::string>& env) {
  std::string out = git_output(ctx, worktree, env, {"status", "--porcelain=v1", "-uall"});
  std::string_view text = out;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> paths;
  if (text.empty()) return paths;
  for (std::string_view line : split_lines(text)) {
    if (line.size() <= 3) continue;
    std::string_view path = line.substr(3);  // two status letters and a blank
    // For a rename line such as "R  old -> new" only the new path is kept, taken after the last
    // arrow.
    size_t arrow = path.rfind(kRenameArrow);
    if (arrow != std::string_view::npos) path = path.substr(arrow + kRenameArrow.size());
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

std::vector<std::string> git_log_paths(const base::ContextPtr& ctx, const std::string& worktree,
                                       const std::vector<std::string>& env) {
  // The empty pretty format leaves only file names, with blank lines between commits; with no
  // upstream git fails and the list is empty.
  std::string out =
      git_output(ctx, worktree, env, {"log", kUpstreamRange, "--name-only", "--pretty=format:"});
  std::vector<std::string> paths;
  // The views in seen point into out, which lives until the function returns; paths keep the order
  // they were first seen in.
  std::set<std::string_view> seen;
  for (std::string_view line : split_lines(out)) {
    std::string_view path = base::trim_ascii_space(line);
    if (path.empty() || !seen.insert(path).second) continue;
    paths.emplace_back(path);
  }
  return paths;
}

int64_t git_commit_count(const base::ContextPtr& ctx, const std::string& worktree,
                         const std::vector<std::string>& env) {
  std::string out = git_output(ctx, worktree, env, {"rev-list", "--count", kUpstreamRange});
  std::string_view text = base::trim_ascii_space(out);
  bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Empty output, a failed run or any non-digit gives 0.
  if (text.empty() || !digits) return 0;
  int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // A count too large for int64_t also gives 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return count;
}

// ---- the summaries of all workspaces ------------------------------------------

std::shared_ptr<Summary> Summaries::find(const std::string& workspace_id) {
  // The shared_ptr keeps the summary alive after the map lock drops, even if it is forgotten
  // meanwhile.
  std::lock_guard lock(mu_);
  auto it = summaries_.find(workspace_id);
  return it == summaries_.end() ? nullptr : it->second;
}

void Summaries::begin(const std::string& workspace_id, const std::string& worktree,
                      conversation::PathFunc path_fn, AliveFunc alive) {
  std::shared_ptr<Summary> summary;
  {
    std::lock_guard lock(mu_);
    auto& slot = summaries_[workspace_id];
    // One Summary per workspace is kept across sessions; an existing one keeps the worktree it was
    // made with and ignores the one passed here.
    if (!slot) slot = std::make_shared<Summary>(workspace_id, worktree, env_);
    summary = slot;
  }
  // Started outside the map lock because start may join an ended run's threads.
  summary->start(std::move(path_fn), std::move(alive), alive_interval_);
}

void Summaries::end(const std::string& workspace_id) {
  if (auto summary = find(workspace_id)) summary->stop();
}

protocol::WorkspaceSummary Summaries::of(const base::ContextPtr& ctx,
                                         const std::string& workspace_id) {
  // An unknown workspace gets a fresh starting summary stamped with the current time.
  if (auto summary = find(workspace_id)) return summary->snapshot(ctx);
  return starting_summary();
}

void Summaries::end_all() {
  std::map<std::string, std::shared_ptr<Summary>> all;
  {
    std::lock_guard lock(mu_);
    // The map is copied so that each stop, which joins threads, runs without mu_; the entries stay
    // in the map.
    all = summaries_;
  }
  for (auto& [id, summary] : all) summary->stop();
}

void Summaries::forget(const std::string& workspace_id) {
  std::shared_ptr<Summary> summary;
  {
    std::lock_guard lock(mu_);
    if (auto it = summaries_.find(workspace_id); it != summaries_.end()) {
      // If a caller still holds a reference from find, the summary and its threads end only when
      // that reference drops.
      summary = std::move(it->second);
      summaries_.erase(it);
    }
  }
  // A summary that still ran joins its threads here, outside the map lock.
}

}  // namespace ostrel::workspace
