// Sessions: launching the coding agent (start and resume), its readiness
// wait, the recording, and stopping.
#include "workspace/launch.h"

#include "cast/recorder.h"
#include "claude/command.h"
#include "workspace/service.h"

namespace ostrel::workspace {
namespace {

constexpr std::string_view kTrustQuestions[] = {"trust this folder",
                                                "trust the files in this folder"};

}  // namespace

// A launch in progress for the lifetime of this object (a stop ends `ctx`).
class Service::LaunchRegistration {
 public:
  LaunchRegistration(Service& s, const std::string& id, const base::ContextPtr& parent)
      : service(s), workspace_id(id), ctx(s.begin_launch(id, parent)) {}
  ~LaunchRegistration() { service.end_launch(workspace_id); }
  LaunchRegistration(const LaunchRegistration&) = delete;
  LaunchRegistration& operator=(const LaunchRegistration&) = delete;

  Service& service;
  const std::string workspace_id;
  const base::ContextPtr ctx;
};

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

claude::PermissionMode Service::permission_mode(const std::string& workspace_id) {
  auto facts = get_facts(workspace_id);
  if (facts && !facts->permission_mode.empty()) return facts->permission_mode;
  if (!default_permission_mode_.empty()) return default_permission_mode_;
  if (facts && !facts->repo_path.empty()) return std::string(claude::kModeAcceptEdits);
  return std::string(claude::kModeBypassPermissions);
}

std::string Service::orientation(const std::string& workspace_id, const std::string& worktree) {
  auto facts = get_facts(workspace_id);
  return claude::orientation(worktree, facts ? facts->base_branch : std::string());
}

std::vector<std::string> Service::launch_command(const std::string& workspace_id,
                                                 const std::string& worktree, bool cont) {
  claude::PermissionMode mode = permission_mode(workspace_id);
  std::string text = orientation(workspace_id, worktree);
  auto facts = get_facts(workspace_id);
  std::string conversation = facts ? facts->claude_session_id : std::string();
  if (!conversation.empty()) {
    // An in-place workspace keeps one conversation: it is created under its
    // fixed id and resumed once its transcript exists.
    if (!transcript_path(workspace_id).empty()) return claude::resume_command(conversation, mode, text);
    return claude::session_command(conversation, mode, text);
  }
  if (cont) return claude::continue_command(mode, text);
  return claude::command(mode, text);
}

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
  std::unique_lock life = lock_lifecycle(workspace_id);
  // A resume holds the send lock throughout, so no message is delivered into
  // the session it replaces. Declared after the lifecycle lock, so released
  // before it.
  std::shared_ptr<SendState> send;
  std::unique_lock<std::mutex> send_held;
  if (resuming) {
    send = send_lock(workspace_id);
    send_held = std::unique_lock(send->mu);
    send->staged.reset();
  }

  std::string name = session_name(workspace_id);
  std::string worktree = worktree_path(workspace_id);
  if (jcode_) {
    if (auto st = jcode_->start_session(ctx, workspace_id, worktree); !st) {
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
  LaunchRegistration registration(*this, workspace_id, ctx);
  if (resuming) (void)tmux_.kill_session(ctx, name);  // a failed kill shows in new-session's answer
  std::vector<std::string> env = claude::session_env(env_, token);
  bool cont = resuming || !transcript_path(workspace_id).empty();
  std::vector<std::string> cmd = launch_command(workspace_id, worktree, cont);
  if (auto st = tmux_.new_session(ctx, name, worktree, cmd, env); !st) {
    return std::unexpected(st.error());
  }
  if (!resuming) forget_staged_prompt(workspace_id);
  start_recorder(ctx, workspace_id);
  return finish_launch(ctx, registration.ctx, workspace_id, worktree);
}

base::ContextPtr Service::begin_launch(const std::string& workspace_id,
                                       const base::ContextPtr& ctx) {
  auto launch = base::Context::with_cancel(ctx);
  std::lock_guard lock(launches_mu_);
  launches_[workspace_id] = launch;
  return launch;
}

void Service::end_launch(const std::string& workspace_id) {
  base::ContextPtr launch;
  {
    std::lock_guard lock(launches_mu_);
    auto it = launches_.find(workspace_id);
    if (it == launches_.end()) return;
    launch = std::move(it->second);
    launches_.erase(it);
  }
  launch->cancel();  // unlinks it from the request's context
}

base::Result<std::string> Service::finish_launch(const base::ContextPtr& ctx,
                                                 const base::ContextPtr& launch,
                                                 const std::string& workspace_id,
                                                 const std::string& worktree) {
  const std::string name = session_name(workspace_id);
  auto facts = get_facts(workspace_id);
  wait_claude_ready(launch, name, facts && !facts->repo_path.empty());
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
    end_summary(workspace_id);
    return stopped_error();
  }
  return name;
}

base::Status Service::stop(const base::ContextPtr& ctx, const std::string& workspace_id) {
  if (jcode_) {
    jcode_->stop_session(workspace_id);
    end_summary(workspace_id);
    return {};
  }
  // First, so that a launch waiting for this session ends without reporting
  // it running.
  base::ContextPtr launch;
  {
    std::lock_guard lock(launches_mu_);
    if (auto it = launches_.find(workspace_id); it != launches_.end()) launch = it->second;
  }
  if (launch) launch->cancel();
  stop_recorder(ctx, workspace_id);
  end_summary(workspace_id);
  return tmux_.kill_session(ctx, session_name(workspace_id));
}

void Service::wait_claude_ready(const base::ContextPtr& ctx, const std::string& session,
                                bool accept) {
  const ReadyTimings t = ready_timings_;
  const auto start = base::Clock::now();
  // No Enter yet, so the first trust question seen is answered at once.
  std::optional<base::Clock::time_point> last_enter;
  while (!ctx->done() && base::Clock::now() - start < t.limit) {
    base::Result<std::string> pane = tmux_.capture_pane(ctx, session);
    if (pane && is_trust_dialog(*pane)) {
      auto now = base::Clock::now();
      if (accept && (!last_enter || now - *last_enter >= t.enter_interval)) {
        (void)tmux_.submit_enter(ctx, session);
        last_enter = now;
      }
    } else if (pane && pane->find(kPromptGlyph) != std::string::npos &&
               base::Clock::now() - start >= t.ready_after) {
      return;
    }
    if (ctx->wait_for(t.poll)) return;
  }
}

void Service::start_recorder(const base::ContextPtr& ctx, const std::string& workspace_id) {
  stop_recorder(ctx, workspace_id);
  std::string name = session_name(workspace_id);
  // Recordings are masked as viewers' terminals are.
  cast::Options options;
  options.secrets = redaction_secrets();
  auto recorder = std::make_shared<cast::Recorder>(
      std::make_shared<cast::TmuxPane>(name, tmux_.settings()), cast_path(workspace_id),
      std::move(options));
  {
    std::lock_guard lock(recorders_mu_);
    recorders_[workspace_id] = recorder;
  }
  // A session can run unrecorded; the recorder stays filed so that a stop
  // finds it either way.
  (void)recorder->start(ctx);
}

void Service::stop_recorder(const base::ContextPtr& ctx, const std::string& workspace_id) {
  std::shared_ptr<cast::Recorder> recorder;
  {
    std::lock_guard lock(recorders_mu_);
    auto it = recorders_.find(workspace_id);
    if (it == recorders_.end()) return;
    recorder = std::move(it->second);
    recorders_.erase(it);
  }
  (void)recorder->stop(ctx);
}

}  // namespace ostrel::workspace
