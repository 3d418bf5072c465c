// The service's construction, session environment, data-root paths and lifecycle locks.
#include "workspace/service.h"

#include <stdlib.h>

#include <array>

#include "base/process.h"
#include "cast/recorder.h"
#include "workspace/facts.h"
#include "workspace/files.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kSessionPrefix = "ws-";
constexpr std::string_view kWorkspacesDir = "workspaces";
constexpr std::string_view kCastsDir = "casts";
constexpr std::string_view kMirrorDir = "repo.git";

// Never handed to a session: the agent's own address and credentials.
constexpr std::array<std::string_view, 3> kDroppedKeys = {"PORT", "OSTREL_AGENT_ROOT",
                                                          "OSTREL_AGENT_SECRET"};
// Kept in the environment, but masked wherever terminal output is shown.
constexpr std::array<std::string_view, 2> kSecretKeys = {"ANTHROPIC_API_KEY",
                                                         "CLAUDE_CODE_OAUTH_TOKEN"};

std::string clean_root(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

SessionEnvironment session_environment(const std::vector<std::string>& agent_env) {
  SessionEnvironment out;
  for (const std::string& entry : agent_env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(entry.data(), eq);
    std::string_view value = std::string_view(entry).substr(eq + 1);
    bool dropped = false;
    for (std::string_view k : kDroppedKeys) dropped = dropped || key == k;
    if (dropped) continue;
    out.env.push_back(entry);
    for (std::string_view k : kSecretKeys) {
      if (key == k && !value.empty()) out.secrets.emplace_back(value);
    }
  }
  return out;
}

Service::Service(std::string root, ServiceOptions options)
    : root_(clean_root(std::move(root))),
      tmux_(options.tmux ? *options.tmux : tmux::settings()),
      home_override_(std::move(options.home)),
      delivery_(std::move(options.delivery)) {
  auto made = session_environment(options.environment ? *options.environment
                                                      : base::environ_list());
  env_ = std::move(made.env);
  secrets_ = std::move(made.secrets);
  for (std::string& value : options.masked) {
    if (!value.empty()) secrets_.push_back(std::move(value));
  }
  // tmux clients are children of ours too.
  tmux_.set_environment(env_);
}

// Summaries look their transcripts up through this service from threads of
// their own; they must end before any member goes away.
Service::~Service() { end_all_summaries(); }

std::string Service::session_name(std::string_view workspace_id) {
  return std::string(kSessionPrefix) + std::string(workspace_id);
}

std::string Service::worktree_path(const std::string& workspace_id) {
  auto facts = get_facts(workspace_id);
  if (facts && facts->in_place && !facts->repo_path.empty()) return facts->repo_path;
  return managed_worktree_path(workspace_id);
}

std::string Service::managed_worktree_path(const std::string& workspace_id) const {
  return files::join(files::join(root_, kWorkspacesDir), workspace_id);
}

std::string Service::mirror_path() const { return files::join(root_, kMirrorDir); }

std::string Service::cast_dir(const std::string& workspace_id) const {
  return files::join(files::join(root_, kCastsDir), workspace_id);
}

std::string Service::cast_path(const std::string& workspace_id) const {
  return files::join(cast_dir(workspace_id), cast::kCastFileName);
}

std::string Service::facts_path(const std::string& workspace_id) const {
  return files::join(files::join(root_, kFactsDir), workspace_id + ".json");
}

std::unique_lock<std::mutex> Service::lock_lifecycle(const std::string& workspace_id) {
  std::mutex* mu;
  {
    std::lock_guard<std::mutex> map_lock(life_mu_);
    auto& slot = life_locks_[workspace_id];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();  // entries are never removed, so the pointer stays valid
  }
  return std::unique_lock<std::mutex>(*mu);
}

bool Service::session_alive(const base::ContextPtr& ctx, const std::string& workspace_id) {
  if (jcode_) return jcode_->active(workspace_id);
  return tmux_.has_session(ctx, session_name(workspace_id));
}

std::string Service::home() const {
  if (home_override_) return *home_override_;
  const char* h = getenv("HOME");
  return h ? h : "";
}

base::Clock::time_point Service::now() const {
  return delivery_.now ? delivery_.now() : base::Clock::now();
}

}  // namespace ostrel::workspace
