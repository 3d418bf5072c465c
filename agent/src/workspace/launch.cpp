// Sessions: launching the coding agent (start and resume), its readiness
// wait, the recording, and stopping.
#include "workspace/launch.h"

#include "cast/recorder.h"
#include "claude/command.h"
#include "workspace/locks.h"
#include "workspace/service.h"
#include "workspace/store.h"
#include "workspace/summary.h"
#include "workspace/transcript_location.h"

namespace ostrel::workspace {
namespace {

constexpr std::string_view kTrustQuestions[] = {"trust this folder",
                                                "trust the files in this folder"};

}  // namespace

const base::Error& stopped_while_starting_error() {
  static const base::Error e("session stopped while starting");
  return e;
}

bool is_trust_dialog(std::string_view pane_text) {
  for (std::string_view q : kTrustQuestions) {
    if (pane_text.find(q) != std::string_view::npos) return true;
  }
  return false;
}

claude::PermissionMode launch_permission_mode(const std::optional<WorkspaceFacts>& facts,
                                              const claude::PermissionMode& fallback) {
  if (facts && !facts->permission_mode.empty()) return facts->permission_mode;
  if (!fallback.empty()) return fallback;
  if (facts && !facts->repo_path.empty()) return std::string(claude::kModeAcceptEdits);
  return std::string(claude::kModeBypassPermissions);
}

std::vector<std::string> launch_command(const std::optional<WorkspaceFacts>& facts,
                                        const claude::PermissionMode& mode,
                                        const std::string& orientation, bool has_transcript,
                                        bool cont) {
  std::string conversation = facts ? facts->claude_session_id : std::string();
  if (!conversation.empty()) {
    // An in-place workspace keeps one conversation: it is created under its
    // fixed id and resumed once its transcript exists.
    if (has_transcript) return claude::resume_command(conversation, mode, orientation);
    return claude::session_command(conversation, mode, orientation);
  }
  if (cont) return claude::continue_command(mode, orientation);
  return claude::command(mode, orientation);
}

void wait_until_ready(const base::ContextPtr& ctx, const tmux::Manager& tmux,
                      const std::string& session, bool accept, const ReadyTimings& timings) {
  const auto start = base::Clock::now();
  // No Enter yet, so the first trust question seen is answered at once.
  std::optional<base::Clock::time_point> last_enter;
  while (!ctx->done() && base::Clock::now() - start < timings.limit) {
    base::Result<std::string> pane = tmux.capture_pane(ctx, session);
    if (pane && is_trust_dialog(*pane)) {
      auto now = base::Clock::now();
      if (accept && (!last_enter || now - *last_enter >= timings.enter_interval)) {
        (void)tmux.submit_enter(ctx, session);
        last_enter = now;
      }
    } else if (pane && pane->find(kPromptGlyph) != std::string::npos &&
               base::Clock::now() - start >= timings.ready_after) {
      return;
    }
    if (ctx->wait_for(timings.poll)) return;
  }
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
  return launch(ctx, workspace_id, token, LaunchKind::kStart);
}

base::Result<std::string> Service::resume(const base::ContextPtr& ctx,
                                          const std::string& workspace_id,
                                          const std::string& token) {
  return launch(ctx, workspace_id, token, LaunchKind::kResume);
}

base::Result<std::string> Service::launch(const base::ContextPtr& ctx,
                                          const std::string& workspace_id,
                                          const std::string& token, LaunchKind kind) {
  const bool resuming = kind == LaunchKind::kResume;
  std::unique_lock life = lifecycle_->lock(workspace_id);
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
  std::string worktree = worktree_path(workspace_id);
  if (engine_) {
    if (auto st = engine_->start_session(ctx, workspace_id, worktree); !st) {
      return std::unexpected(st.error());
    }
    begin_summary(workspace_id, worktree);
    return name;
  }
  if (!resuming && tmux_.has_session(ctx, name)) {
    // Already running: nothing is launched, recorded or awaited.
    tmux_.hide_status(ctx, name);
    begin_summary(workspace_id, worktree);
    return name;
  }
  Launches::Registration registration(*launches_, workspace_id, ctx);
  if (resuming) (void)tmux_.kill_session(ctx, name);  // a failed kill shows in new-session's answer
  std::vector<std::string> env = claude::session_env(env_, token);
  const bool has_transcript = !transcript_path(workspace_id).empty();
  auto facts = store_->get(workspace_id);
  std::vector<std::string> cmd = launch_command(
      facts, launch_permission_mode(facts, default_permission_mode_),
      claude::orientation(worktree, facts ? facts->base_branch : std::string()), has_transcript,
      resuming || has_transcript);
  if (auto st = tmux_.new_session(ctx, name, worktree, cmd, env); !st) {
    return std::unexpected(st.error());
  }
  if (!resuming) sends_->forget_staged(workspace_id);
  recorders_->start(ctx, workspace_id, name, cast_path(workspace_id));
  return finish_launch(ctx, registration.ctx(), workspace_id, worktree);
}

base::Result<std::string> Service::finish_launch(const base::ContextPtr& ctx,
                                                 const base::ContextPtr& launch,
                                                 const std::string& workspace_id,
                                                 const std::string& worktree) {
  const std::string name = session_name(workspace_id);
  auto facts = store_->get(workspace_id);
  wait_until_ready(launch, tmux_, name, facts && !facts->repo_path.empty(), ready_);
  // The launch's context ends before the request's only through a stop.
  auto stopped = [&] { return launch->done() && !ctx->done(); };
  auto stopped_error = [&] {
    const base::Error& cause = stopped_while_starting_error();
    return std::unexpected(base::wrapf(cause, "start {}: {}", name, cause.message()));
  };
  if (stopped()) return stopped_error();
  begin_summary(workspace_id, worktree);
  // A stop that came between the check and the summary's start ended no
  // summary: this one must not be left running.
  if (stopped()) {
    summaries_->end(workspace_id);
    return stopped_error();
  }
  return name;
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
  return tmux_.kill_session(ctx, session_name(workspace_id));
}

}  // namespace ostrel::workspace
