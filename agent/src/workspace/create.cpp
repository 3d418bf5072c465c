// Creating and removing workspaces: worktrees on new branches from a folder on
// this machine or from the mirror, or a folder used in place.
#include <sys/stat.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"
#include "base/process.h"
#include "base/utf8.h"
#include "workspace/create.h"
#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/locks.h"
#include "workspace/service.h"
#include "workspace/store.h"
#include "workspace/summary.h"

namespace ostrel::workspace {

namespace fs = std::filesystem;

namespace {
constexpr auto kFetchLimit = std::chrono::seconds(30);
constexpr unsigned kWorktreesDirMode = 0755;

// A base branch reaches `git fetch origin BASE` as a refspec, so ":" or "*"
// would let a request create or force-move refs in the user's repository; no
// valid branch name holds either.
bool refused_branch_name(const std::string& name) {
  if (!name.empty() && name.front() == '-') return true;
  return name.find(':') != std::string::npos || name.find('*') != std::string::npos;
}
}  // namespace

const base::Error& bypass_refused_error() {
  static const base::Error e(
      "bypassPermissions is not allowed for a session in a folder on this machine");
  return e;
}

std::string new_session_id() {
  std::string hex = base::random_hex(16);
  // Version 4 (random) and the RFC 4122 variant, set on the hex digits.
  auto nibble = [&](size_t i) { return hex[i] >= 'a' ? hex[i] - 'a' + 10 : hex[i] - '0'; };
  auto digit = [](int v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); };
  hex[12] = '4';                             // byte 6, high nibble
  hex[16] = digit((nibble(16) & 0x3) | 0x8);  // byte 8, high two bits 10
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

base::Result<FolderInfo> inspect_folder(const GitRunner& git, const base::ContextPtr& ctx,
                                        const std::string& folder) {
  if (folder.empty() || folder.front() != '/') {
    return base::fail(base::errorf("folder path must be absolute, got {}", base::quote(folder)));
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail(base::errorf("{} is not a folder", folder));
  }
  // Only git's own answer makes a folder "no repository": a git that cannot
  // run (or a request that ended) must not put the coding agent straight
  // into the user's checkout.
  FolderInfo plain{folder, false, ""};
  auto top = git.query(ctx, folder, {"rev-parse", "--show-toplevel"});
  if (!top) return std::unexpected(top.error());
  if (!*top || (*top)->empty()) return plain;
  const std::string& top_level = **top;
  auto commit = git.query(ctx, top_level, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  if (!commit) return std::unexpected(commit.error());
  if (!*commit) return plain;
  auto branch = git.query(ctx, top_level, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return std::unexpected(branch.error());
  std::string name = branch->value_or("");
  if (name == "HEAD") name.clear();
  return FolderInfo{top_level, true, name};
}

base::Status add_checkout_worktree(const GitRunner& git, const base::ContextPtr& ctx,
                                   const std::string& repo, const std::string& worktree,
                                   const std::string& branch, const std::string& base_branch) {
  if (!base_branch.empty()) {
    // A missing remote or an unreachable network must not stop creation.
    auto fetch_ctx = base::Context::with_timeout(ctx, kFetchLimit);
    (void)git.trimmed(fetch_ctx, repo, {"fetch", "--quiet", "origin", base_branch});
    fetch_ctx->cancel();
  }
  std::vector<std::string> candidates;
  if (!base_branch.empty()) candidates = {"origin/" + base_branch, base_branch};
  candidates.push_back("HEAD");
  std::string start;
  for (const auto& c : candidates) {
    if (git.trimmed(ctx, repo, {"rev-parse", "--verify", "--quiet", c + "^{commit}"})) {
      start = c;
      break;
    }
  }
  if (start.empty()) return base::fail(base::errorf("{} has no commit to branch from", repo));
  auto added = git.trimmed(ctx, repo, {"worktree", "add", "-b", branch, worktree, start});
  if (!added) return base::fail(base::wrapf(added.error(), "worktree add: {}", added.error().message()));
  return {};
}

base::Result<std::string> Service::create(const base::ContextPtr& ctx,
                                          const std::string& workspace_id,
                                          const std::string& branch,
                                          const std::string& base_branch,
                                          const std::string& repo_path,
                                          const claude::PermissionMode& mode,
                                          const std::string& title) {
  if (refused_branch_name(branch) || refused_branch_name(base_branch)) {
    return base::fail("invalid branch name");
  }
  if (!repo_path.empty() && mode == "bypassPermissions") return base::fail(bypass_refused_error());

  auto life = lifecycle_->lock(workspace_id);
  WorkspaceFacts facts;
  facts.branch = branch;
  facts.base_branch = base_branch;
  facts.permission_mode = mode;
  facts.title = title;
  facts.created_at = format_utc(WallClock::now());
  auto before = store_->get(workspace_id);
  if (before && !before->created_at.empty()) facts.created_at = before->created_at;

  if (!repo_path.empty()) {
    auto info = inspect_folder(*git_, ctx, repo_path);
    if (!info) return std::unexpected(info.error());
    facts.repo_path = info->top_level;
    facts.in_place = !info->is_repository;
    facts.name = files::base_name(facts.repo_path);
    if (base_branch.empty()) facts.base_branch = info->branch;
    if (facts.in_place) {
      facts.claude_session_id = before ? before->claude_session_id : new_session_id();
    }
  }
  // The facts are written once the folder they describe is there, so that
  // they never name a worktree that does not exist (or another one).
  auto record = [&]() -> base::Status { return set_facts(workspace_id, facts); };
  const std::string wt = facts.in_place ? facts.repo_path : managed_worktree_path(workspace_id);
  std::error_code ec;
  if (facts.in_place) {
    if (auto written = record(); !written) return std::unexpected(written.error());
    return wt;
  }
  if (fs::exists(fs::symlink_status(wt, ec))) {
    // Taken as it is: it stays on the branch it was made with, so the facts
    // that made it go on describing it.
    if (before && !before->in_place) {
      facts.branch = before->branch;
      facts.base_branch = before->base_branch;
      facts.repo_path = before->repo_path;
      facts.name = before->name;
    }
    if (auto written = record(); !written) return std::unexpected(written.error());
    return wt;
  }

  const std::string parent = fs::path(wt).parent_path().string();
  if (!facts.repo_path.empty()) {
    base::Status made = base::mkdir_all(parent, kWorktreesDirMode);
    if (made) made = add_checkout_worktree(*git_, ctx, facts.repo_path, wt, branch, base_branch);
    if (!made) return std::unexpected(made.error());
    if (auto written = record(); !written) return std::unexpected(written.error());
    return wt;
  }

  // A workspace of the mirror keeps its facts when its worktree cannot be
  // made.
  if (auto written = record(); !written) return std::unexpected(written.error());
  if (auto made = base::mkdir_all(parent, kWorktreesDirMode); !made) {
    return std::unexpected(made.error());
  }
  auto r = run_git(ctx, env_, mirror_path(),
                   {"worktree", "add", "-b", branch, wt, "origin/" + base_branch}, true);
  if (!r.ok()) return std::unexpected(git_failure("worktree add", r, r.out));
  return wt;
}

base::Status Service::destroy(const base::ContextPtr& ctx, const std::string& workspace_id) {
  auto life = lifecycle_->lock(workspace_id);
  (void)stop(ctx, workspace_id);
  if (auto facts = store_->get(workspace_id); facts && facts->in_place) {
    forget_workspace(workspace_id);
    return {};
  }
  const std::string wt = worktree_path(workspace_id);
  std::error_code ec;
  auto st = fs::symlink_status(wt, ec);
  if (st.type() == fs::file_type::not_found) {
    forget_workspace(workspace_id);
    return {};
  }
  std::string repo = mirror_path();
  if (auto common = git_->trimmed(ctx, wt, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
      common && !common->empty()) {
    repo = *common;
  }
  auto removed = git_->trimmed(ctx, repo, {"worktree", "remove", "--force", wt});
  if (!removed) {
    return base::fail(base::wrapf(removed.error(), "worktree remove: {}", removed.error().message()));
  }
  forget_workspace(workspace_id);
  return {};
}

void Service::forget_workspace(const std::string& workspace_id) {
  store_->forget(workspace_id);
  // Outside any other map lock: a summary or recorder that still ran joins
  // its threads as it goes.
  summaries_->forget(workspace_id);
  recorders_->forget(workspace_id);
}

}  // namespace ostrel::workspace
