// Sessions: launching the coding agent (start and resume), its readiness
// wait, the recording, and stopping.
#include "workspace/launch.h"

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/strings.h"
#include "cast/recorder.h"
#include "claude/command.h"
#include "claude/screen.h"
#include "workspace/git.h"
#include "workspace/locks.h"
#include "workspace/service.h"
#include "workspace/session_process.h"
#include "workspace/store.h"
#include "workspace/summary.h"
#include "workspace/transcript_location.h"

namespace ostrel::workspace {
namespace {

// tmux's own line in a pane kept after its command ended.
constexpr std::string_view kDeadPaneLine = "Pane is dead";
constexpr std::string_view kLineJoin = "; ";
// How much of a dead pane an error carries.
constexpr size_t kDeadPaneLines = 5;
// tmux 3.3 scrolls a pane's screen into its history when the pane dies (the
// screen then shows only its "Pane is dead" line), so the capture of a dead
// pane reaches back this far.
constexpr int kDeadPaneHistory = 200;
constexpr int kStatusPolls = 10;
constexpr std::chrono::milliseconds kStatusPoll{50};
constexpr auto kStartFailed = "start {}: {}";
constexpr auto kEndedAtOnce = "start {}: session ended at once: {}";
constexpr std::string_view kNoEngineSession = "the engine has no session";

// What a launch answers when a stop ended it.
std::unexpected<base::Error> stopped_while_starting(const std::string& name) {
  const base::Error& cause = stopped_while_starting_error();
  return std::unexpected(base::wrapf(cause, "start {}: {}", name, cause.message()));
}

}  // namespace

std::string last_lines(std::string_view pane, size_t count) {
  std::vector<std::string_view> lines;
  while (!pane.empty()) {
    size_t nl = pane.find('\n');
    std::string_view line = base::trim_ascii_space(pane.substr(0, nl));
    if (!line.empty() && !line.starts_with(kDeadPaneLine)) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pane.remove_prefix(nl + 1);
  }
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); i++) {
    if (!out.empty()) out.append(kLineJoin);
    out.append(lines[i]);
  }
  return out;
}

const base::Error& stopped_while_starting_error() {
  static const base::Error e("session stopped while starting");
  return e;
}

bool is_trust_dialog(std::string_view pane_text) { return claude::mentions_trust(pane_text); }

claude::PermissionMode launch_permission_mode(const std::optional<WorkspaceFacts>& facts,
                                              const claude::PermissionMode& fallback) {
  if (facts && !facts->permission_mode.empty()) return facts->permission_mode;
  if (!fallback.empty()) return fallback;
  if (facts && !facts->repo_path.empty()) return std::string(claude::kModeAcceptEdits);
  return std::string(claude::kModeBypassPermissions);
}

std::vector<std::string> launch_command(const std::optional<WorkspaceFacts>& facts,
                                        const claude::PermissionMode& mode,
                                        const std::string& orientation, bool has_transcript) {
  std::string conversation = facts ? facts->claude_session_id : std::string();
  if (!conversation.empty()) {
    // An in-place workspace keeps one conversation: it is created under its
    // fixed id and resumed once its transcript exists.
    if (has_transcript) return claude::resume_command(conversation, mode, orientation);
    return claude::session_command(conversation, mode, orientation);
  }
  if (has_transcript) return claude::continue_command(mode, orientation);
  return claude::command(mode, orientation);
}

namespace {

// The keys sent to the trust question so far.
struct TrustAnswer {
  std::optional<base::Clock::time_point> last_enter;
  std::optional<base::Clock::time_point> last_move;
  int moved_from = -1;  // the selection the last move started from
};

// Moves the selection of the trust question to the option that trusts the
// folder, wherever the list puts it; once it is there, confirms it (Enter at
// most once per `enter_interval`). Each step is checked on the next look at
// the screen: a move is not repeated before the selection shows it (or an
// interval passed), and a key that went astray is never confirmed.
void answer_trust(const base::ContextPtr& ctx, const tmux::Manager& tmux, const std::string& session,
                  const claude::Screen& screen, const ReadyTimings& timings, TrustAnswer& answer) {
  if (screen.yes < 0) return;  // no option to choose: left to the user
  const auto now = base::Clock::now();
  if (screen.selected != screen.yes) {
    if (answer.last_move && answer.moved_from == screen.selected &&
        now - *answer.last_move < timings.enter_interval) {
      return;  // not drawn yet
    }
    const int steps = screen.yes - screen.selected;
    (void)tmux.send_keys(ctx, session, std::vector<std::string>(std::abs(steps), steps > 0 ? "Down" : "Up"));
    answer.last_move = now;
    answer.moved_from = screen.selected;
    return;
  }
  if (!answer.last_enter || now - *answer.last_enter >= timings.enter_interval) {
    (void)tmux.submit_enter(ctx, session);
    answer.last_enter = now;
  }
}

}  // namespace

std::string wait_until_ready(const base::ContextPtr& ctx, const tmux::Manager& tmux,
                             const std::string& session, bool accept,
                             const ReadyTimings& timings) {
  const auto start = base::Clock::now();
  // No key yet, so the first trust question seen is answered at once.
  TrustAnswer answer;
  std::string seen;
  while (!ctx->done() && base::Clock::now() - start < timings.limit) {
    // A session whose command ended is never ready, whatever its last
    // screen (kept in the dead pane) shows.
    if (tmux.pane_end(ctx, session)) return seen;
    base::Result<std::string> pane = tmux.capture_pane(ctx, session);
    if (pane && !last_lines(*pane, 1).empty()) seen = *pane;
    const claude::Screen screen = pane ? claude::read_screen(*pane) : claude::Screen{};
    if (screen.state == claude::Screen::State::kQuestion) {
      // Any other question waits for the user: it is not the prompt.
      if (screen.trust && accept) answer_trust(ctx, tmux, session, screen, timings, answer);
    } else if (screen.state == claude::Screen::State::kPrompt &&
               base::Clock::now() - start >= timings.ready_after) {
      return seen;
    }
    if (ctx->wait_for(timings.poll)) return seen;
  }
  return seen;
}

// ---- launches in progress ------------------------------------------------------

base::ContextPtr Launches::begin(const std::string& workspace_id, const base::ContextPtr& parent) {
  auto launch = base::Context::with_cancel(parent);
  std::lock_guard lock(mu_);
  launches_[workspace_id] = launch;
  return launch;
}

void Launches::end(const std::string& workspace_id) {
  base::ContextPtr launch;
  {
    std::lock_guard lock(mu_);
    auto it = launches_.find(workspace_id);
    if (it == launches_.end()) return;
    launch = std::move(it->second);
    launches_.erase(it);
  }
  launch->cancel();  // unlinks it from the request's context
}

void Launches::cancel(const std::string& workspace_id) {
  base::ContextPtr launch;
  {
    std::lock_guard lock(mu_);
    if (auto it = launches_.find(workspace_id); it != launches_.end()) launch = it->second;
  }
  if (launch) launch->cancel();
}

// ---- recordings ----------------------------------------------------------------

std::shared_ptr<cast::Recorder> Recorders::take(const std::string& workspace_id) {
  std::lock_guard lock(mu_);
  auto it = recorders_.find(workspace_id);
  if (it == recorders_.end()) return nullptr;
  std::shared_ptr<cast::Recorder> recorder = std::move(it->second);
  recorders_.erase(it);
  return recorder;
}

void Recorders::start(const base::ContextPtr& ctx, const std::string& workspace_id,
                      const std::string& session, const std::string& cast_path) {
  stop(ctx, workspace_id);
  cast::Options options;
  options.secrets = secrets_;
  auto recorder = std::make_shared<cast::Recorder>(
      std::make_shared<cast::TmuxPane>(session, tmux_), cast_path, std::move(options));
  {
    std::lock_guard lock(mu_);
    recorders_[workspace_id] = recorder;
  }
  (void)recorder->start(ctx);
}

void Recorders::stop(const base::ContextPtr& ctx, const std::string& workspace_id) {
  if (auto recorder = take(workspace_id)) (void)recorder->stop(ctx);
}

void Recorders::forget(const std::string& workspace_id) { (void)take(workspace_id); }

// ---- the service's sessions ------------------------------------------------------

base::Result<std::string> Service::start(const base::ContextPtr& ctx,
                                         const std::string& workspace_id,
                                         const std::string& token) {
  return logged_launch(ctx, workspace_id, token, LaunchKind::kStart);
}

base::Result<std::string> Service::resume(const base::ContextPtr& ctx,
                                          const std::string& workspace_id,
                                          const std::string& token) {
  return logged_launch(ctx, workspace_id, token, LaunchKind::kResume);
}

base::Result<std::string> Service::resume(const base::ContextPtr& ctx,
                                          const std::string& workspace_id,
                                          const std::string& token,
                                          std::unique_lock<std::mutex> held) {
  return logged_launch(ctx, workspace_id, token, LaunchKind::kResume, std::move(held));
}

base::Result<std::string> Service::logged_launch(const base::ContextPtr& ctx,
                                                 const std::string& workspace_id,
                                                 const std::string& token, LaunchKind kind,
                                                 std::unique_lock<std::mutex> held) {
  auto launched = launch(ctx, workspace_id, token, kind, std::move(held));
  if (!launched) {
    // A start that failed is otherwise seen only by the client that asked.
    const std::string name = session_name(workspace_id);
    const std::string& message = launched.error().message();
    if (message.starts_with(fmt::format(kStartFailed, name, ""))) {
      base::log_line(message);
    } else {
      base::logf(kStartFailed, name, message);
    }
  }
  return launched;
}

base::Result<std::string> Service::launch(const base::ContextPtr& ctx,
                                          const std::string& workspace_id,
                                          const std::string& token, LaunchKind kind,
                                          std::unique_lock<std::mutex> held) {
  const bool resuming = kind == LaunchKind::kResume;
  std::unique_lock life = held.owns_lock() ? std::move(held) : lifecycle_->lock(workspace_id);
  // A resume holds the send lock throughout, so no message is delivered into
  // the session it replaces. Declared after the lifecycle lock, so released
  // before it.
  std::shared_ptr<SendState> send;
  std::unique_lock<std::mutex> send_held;
  if (resuming) {
    send = sends_->get(workspace_id);
    send_held = std::unique_lock(send->mu);
    send->staged.reset();
  }

  std::string name = session_name(workspace_id);
  // Damaged facts may have held a permission mode or a conversation id:
  // nothing starts without them.
  auto facts = store_->load(workspace_id);
  if (!facts) return std::unexpected(facts.error());
  std::string worktree = worktree_path(workspace_id);
  if (engine_) {
    if (auto st = engine_->start_session(ctx, workspace_id, worktree); !st) {
      return std::unexpected(st.error());
    }
    if (!engine_->active(workspace_id)) {
      summaries_->end(workspace_id);
      return base::fail(base::errorf(kEndedAtOnce, name, kNoEngineSession));
    }
    begin_summary(workspace_id, worktree);
    return name;
  }
  if (!resuming && tmux_.has_session(ctx, name)) {
    if (!tmux_.pane_end(ctx, name)) {
      // Already running: nothing is launched, recorded or awaited.
      tmux_.hide_status(ctx, name);
      if (!processes_->get(workspace_id)) note_session_process(ctx, workspace_id);
      begin_summary(workspace_id, worktree);
      return name;
    }
    // A pane kept from a start that was cut short: launched anew.
    (void)tmux_.kill_session(ctx, name);
  }
  Launches::Registration registration(*launches_, workspace_id, ctx);
  if (resuming) (void)tmux_.kill_session(ctx, name);  // a failed kill shows in new-session's answer
  std::vector<std::string> env = claude::session_env(env_, token);
  const bool has_transcript = !transcript_path(workspace_id).empty();
  claude::PermissionMode mode = launch_permission_mode(*facts, default_permission_mode_);
  // Without facts nothing says where the worktree came from; its own
  // repository does. One of a folder on this machine never gets the mode
  // such folders are refused.
  if (!*facts && mode == claude::kModeBypassPermissions && !of_mirror(ctx, worktree)) {
    mode = std::string(claude::kModeAcceptEdits);
  }
  std::vector<std::string> cmd = launch_command(
      *facts, mode,
      claude::orientation(worktree, *facts ? (*facts)->base_branch : std::string()),
      has_transcript);
  // The pane is kept when the command ends, until the readiness wait is
  // over: a session that dies at once (no `claude` on PATH) can then be
  // told from a slow one, and says why.
  if (auto st = tmux_.new_session(registration.ctx(), name, worktree, cmd, env,
                                  /*keep_dead_pane=*/true);
      !st) {
    // A stop may end the launch while the new session takes its environment.
    if (registration.ctx()->done() && !ctx->done()) return stopped_while_starting(name);
    return std::unexpected(st.error());
  }
  note_session_process(ctx, workspace_id);
  if (!resuming) sends_->forget_staged(workspace_id);
  recorders_->start(ctx, workspace_id, name, cast_path(workspace_id));
  return finish_launch(ctx, registration.ctx(), workspace_id, worktree);
}

bool Service::of_mirror(const base::ContextPtr& ctx, const std::string& worktree) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(worktree + "/.git", ec))) return false;
  auto common = git_->query(ctx, worktree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common || !*common) return false;
  auto same = std::filesystem::equivalent(**common, mirror_path(), ec);
  return !ec && same;
}

base::Result<std::string> Service::finish_launch(const base::ContextPtr& ctx,
                                                 const base::ContextPtr& launch,
                                                 const std::string& workspace_id,
                                                 const std::string& worktree) {
  const std::string name = session_name(workspace_id);
  auto facts = store_->get(workspace_id);
  const std::string seen =
      wait_until_ready(launch, tmux_, name, facts && !facts->repo_path.empty(), ready_);
  // The launch's context ends before the request's only through a stop.
  auto stopped = [&] { return launch->done() && !ctx->done(); };
  if (stopped()) return stopped_while_starting(name);
  if (auto ended = ended_at_once(ctx, workspace_id, seen)) return std::unexpected(*ended);
  begin_summary(workspace_id, worktree);
  // A stop that came between the check and the summary's start ended no
  // summary: this one must not be left running.
  if (stopped()) {
    summaries_->end(workspace_id);
    return stopped_while_starting(name);
  }
  return name;
}

std::optional<base::Error> Service::ended_at_once(const base::ContextPtr& ctx,
                                                  const std::string& workspace_id,
                                                  const std::string& seen) {
  const std::string name = session_name(workspace_id);
  auto end = tmux_.pane_end(ctx, name);
  if (!end) {
    tmux_.keep_no_dead_pane(ctx, name);
    // It may have ended between the two runs, and then stays as a dead pane.
    end = tmux_.pane_end(ctx, name);
    if (!end) return std::nullopt;
  }
  // tmux marks the pane dead when its terminal closes, a moment before it
  // learns the exit status.
  for (int i = 0; i < kStatusPolls && *end == tmux::kEndedUnknown; i++) {
    if (ctx->wait_for(kStatusPoll)) break;
    end = tmux_.pane_end(ctx, name).value_or(std::string(tmux::kEndedUnknown));
  }
  // tmux 3.3 can drop what a command wrote just before it ended, so what
  // the readiness wait saw stands in for a dead pane that shows nothing.
  std::string lines;
  if (auto pane = tmux_.capture_pane(ctx, name, kDeadPaneHistory)) lines = last_lines(*pane, kDeadPaneLines);
  if (lines.empty()) lines = last_lines(seen, kDeadPaneLines);
  std::string why = *end;
  if (why == tmux::kEndedUnknown && !lines.empty()) {
    why = lines;
  } else if (!lines.empty()) {
    why += ": " + lines;
  }
  recorders_->stop(ctx, workspace_id);
  summaries_->end(workspace_id);
  (void)tmux_.kill_session(ctx, name);
  return base::errorf(kEndedAtOnce, name, why);
}

base::Status Service::stop(const base::ContextPtr& ctx, const std::string& workspace_id) {
  if (engine_) {
    engine_->stop_session(workspace_id);
    summaries_->end(workspace_id);
    return {};
  }
  // First, so that a launch waiting for this session ends without reporting
  // it running.
  launches_->cancel(workspace_id);
  recorders_->stop(ctx, workspace_id);
  summaries_->end(workspace_id);
  auto killed = tmux_.kill_session(ctx, session_name(workspace_id));
  processes_->forget(workspace_id);
  return killed;
}

}  // namespace ostrel::workspace
