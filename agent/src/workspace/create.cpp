// Creating and removing workspaces: worktrees on new branches from a folder on
// this machine or from the mirror, or a folder used in place.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "workspace/create.h"
#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/locks.h"
#include "workspace/service.h"
#include "workspace/session_process.h"
#include "workspace/store.h"
#include "workspace/summary.h"
#include "workspace/transcript_location.h"
#include "workspace/worktrees.h"

namespace ostrel::workspace {

namespace fs = std::filesystem;

namespace {
constexpr auto kFetchLimit = std::chrono::seconds(30);
// Undoing a failed add outlives the request; this bounds it.
constexpr auto kUndoLimit = std::chrono::seconds(60);
constexpr unsigned kWorktreesDirMode = 0755;
constexpr std::string_view kNotARepository = "not a git repository";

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

namespace {

// The folder's repository top level; nullopt when git says the folder is in
// no repository. Any other failure -- a configuration git cannot read, a
// repository it refuses to trust, a git that cannot run -- is an error with
// git's own message: the folder may well be a repository.
base::Result<std::optional<std::string>> show_toplevel(const GitRunner& git,
                                                       const base::ContextPtr& ctx,
                                                       const std::string& folder) {
  const std::vector<std::string> words = {"rev-parse", "--show-toplevel"};
  auto r = run_git(ctx, git.env(), folder, words);
  if (r.ok()) return std::string(base::trim_ascii_space(r.out));
  if (r.exit_code > 0 && !ctx->done() && r.err.find(kNotARepository) != std::string::npos) {
    return std::nullopt;
  }
  return std::unexpected(git_failure("git rev-parse", r, r.err + r.out));
}

}  // namespace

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
  auto top = show_toplevel(git, ctx, folder);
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


namespace {

// The start point of a new branch: origin/BASE, BASE, then HEAD.
base::Result<std::string> resolve_base(const GitRunner& git, const base::ContextPtr& ctx,
                                       const std::string& repo, const std::string& base_branch) {
  if (!base_branch.empty()) {
    // A missing remote or an unreachable network must not stop creation.
    auto fetch_ctx = base::Context::with_timeout(ctx, kFetchLimit);
    (void)git.trimmed(fetch_ctx, repo, {"fetch", "--quiet", "origin", base_branch});
    fetch_ctx->cancel();
  }
  std::vector<std::string> candidates;
  if (!base_branch.empty()) candidates = {"origin/" + base_branch, base_branch};
  candidates.push_back("HEAD");
  for (const auto& c : candidates) {
    if (git.trimmed(ctx, repo, {"rev-parse", "--verify", "--quiet", c + "^{commit}"})) return c;
  }
  return base::fail(base::errorf("{} has no commit to branch from", repo));
}

// The commit `rev` names in `repo`; empty when none.
std::string commit_of(const GitRunner& git, const base::ContextPtr& ctx, const std::string& repo,
                      const std::string& rev) {
  auto sha = git.query(ctx, repo, {"rev-parse", "--verify", "--quiet", rev + "^{commit}"});
  return sha && *sha ? **sha : std::string();
}

// Whether any worktree of `repo` has `branch` checked out.
bool branch_held(const GitRunner& git, const base::ContextPtr& ctx, const std::string& repo,
                 const std::string& branch) {
  auto listed = git.query(ctx, repo, {"worktree", "list", "--porcelain"});
  if (!listed || !*listed) return true;  // unknown: leave the branch alone
  const std::string line = "branch refs/heads/" + branch;
  std::istringstream lines(**listed);
  for (std::string l; std::getline(lines, l);) {
    if (l == line) return true;
  }
  return false;
}

using RunAdd = std::function<base::Status(const std::vector<std::string>& words)>;

// One `worktree add` of a new branch under the journal record `record`,
// written first: it names the folder the add makes and, unless the branch
// was there before, the branch and the commit it is made at. `reuse`
// checks out a branch left by an earlier add of this folder instead.
base::Status journaled_add(const GitRunner& git, const Journal& journal, const base::ContextPtr& ctx,
                           JournalRecord record, const std::string& start, bool reuse,
                           const RunAdd& run_add) {
  const std::string& repo = record.repos.front();
  if (!reuse) {
    record.made_branch = commit_of(git, ctx, repo, "refs/heads/" + record.branch).empty();
    record.start_commit = commit_of(git, ctx, repo, start);
  }
  if (auto written = journal.write(record); !written) return written;
  if (reuse) return run_add({"worktree", "add", record.worktree, record.branch});
  return run_add({"worktree", "add", "-b", record.branch, record.worktree, start});
}

base::Status add_checkout_worktree(const GitRunner& git, const Journal& journal,
                                   const base::ContextPtr& ctx, const JournalRecord& record,
                                   const std::string& base_branch, bool reuse) {
  const std::string& repo = record.repos.front();
  std::string start;
  if (!reuse) {
    auto resolved = resolve_base(git, ctx, repo, base_branch);
    if (!resolved) return std::unexpected(resolved.error());
    start = *resolved;
  }
  return journaled_add(git, journal, ctx, record, start, reuse,
                       [&](const std::vector<std::string>& words) -> base::Status {
                         auto added = git.trimmed(ctx, repo, words);
                         if (added) return {};
                         return base::fail(base::wrapf(added.error(), "worktree add: {}",
                                                       added.error().message()));
                       });
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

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
  if (auto settled = settle(ctx, workspace_id); !settled) return std::unexpected(settled.error());
  WorkspaceFacts facts;
  facts.branch = branch;
  facts.base_branch = base_branch;
  facts.permission_mode = mode;
  facts.title = title;
  facts.created_at = format_utc(WallClock::now());
  // Damaged facts are no facts: they may hold a conversation id or a mode
  // that a new record would lose, so only a complete worktree (below) lets
  // this call write over them.
  auto loaded = store_->load(workspace_id);
  std::optional<WorkspaceFacts> before = loaded ? *loaded : std::nullopt;
  if (before && !before->created_at.empty()) facts.created_at = before->created_at;

  if (!repo_path.empty()) {
    auto info = inspect_folder(*git_, ctx, repo_path);
    if (!info) return std::unexpected(info.error());
    facts.repo_path = info->top_level;
    facts.in_place = !info->is_repository;
    facts.name = files::base_name(facts.repo_path);
    if (base_branch.empty()) facts.base_branch = info->branch;
    if (facts.in_place) {
      if (!loaded) return std::unexpected(loaded.error());
      facts.claude_session_id = before ? before->claude_session_id : new_session_id();
    }
  }
  // The facts are written once the folder they describe is there, so that
  // they never name a worktree that does not exist (or another one).
  auto record = [&]() -> base::Status { return set_facts(workspace_id, facts); };
  if (facts.in_place) {
    if (auto written = record(); !written) return std::unexpected(written.error());
    return facts.repo_path;
  }

  const std::string wt = managed_worktree_path(workspace_id);
  const std::string repo = facts.repo_path.empty() ? mirror_path() : facts.repo_path;
  bool reuse_branch = false;
  if (exists(wt)) {
    // A worktree is taken as it is, locked or not: it may hold the user's
    // work. It stays on the branch it is on, so the facts that made it go
    // on describing it.
    std::vector<std::string> repos = owning_repositories(*git_, ctx, wt, repo);
    auto complete = complete_worktree_branch(*git_, ctx, repos.front(), wt);
    if (complete && !*complete && exists(wt + "/.git") && find_registration(*git_, ctx, repo, wt)) {
      // Linked and registered here but not whole: the repository was
      // moved, and its links and the worktree's are put right from where it
      // is now.
      (void)git_->query(ctx, repo, {"worktree", "repair", wt});
      repos = owning_repositories(*git_, ctx, wt, repo);
      complete = complete_worktree_branch(*git_, ctx, repos.front(), wt);
    }
    if (!complete) return std::unexpected(complete.error());
    if (*complete) {
      if (before && !before->in_place && before->repo_path == facts.repo_path) {
        facts.branch = before->branch;
        facts.base_branch = before->base_branch;
        facts.name = before->name;
      }
      if (!(*complete)->empty()) facts.branch = **complete;
      if (auto written = record(); !written) return std::unexpected(written.error());
      return wt;
    }
    // Only git's own lock on an add that never finished says the folder is
    // what an add left; anything else there is not this agent's to delete.
    auto left = find_registration(*git_, ctx, repo, wt);
    if (!left || !left->locked || left->lock_reason != kAddLockReason) {
      return base::fail(base::errorf("create {}: {} is in the way: it is not a worktree of {}",
                                     workspace_id, wt, repo));
    }
    if (!loaded) return std::unexpected(loaded.error());
    // That add made the branch it had checked out; it is checked out again
    // rather than refused as existing.
    reuse_branch = left->branch == branch && !branch.empty();
    auto cleared = clear_worktree(*git_, ctx, repos, wt);
    if (!cleared) return std::unexpected(cleared.error());
    if (reuse_branch && branch_held(*git_, ctx, repo, branch)) reuse_branch = false;
  } else if (!loaded) {
    return std::unexpected(loaded.error());
  }

  // From the record on, a failure or a crash leaves nothing of the add.
  JournalRecord journaled{.op = std::string(kOpCreate), .id = workspace_id, .worktree = wt,
                          .repos = {repo}, .branch = branch, .facts = facts};
  auto undone = [&](const base::Error& cause) -> base::Result<std::string> {
    // On a context of its own: a client that went away is the common
    // cause of a failed add, and must not leave the half-made worktree.
    auto undo = base::Context::with_timeout(base::Context::background(), kUndoLimit);
    if (auto settled = settle(undo, workspace_id); !settled) base::log_line(settled.error().message());
    return std::unexpected(cause);
  };
  const std::string parent = fs::path(wt).parent_path().string();
  if (!facts.repo_path.empty()) {
    if (auto made = base::mkdir_all(parent, kWorktreesDirMode); !made) {
      return std::unexpected(made.error());
    }
    if (auto added = add_checkout_worktree(*git_, *journal_, ctx, journaled, base_branch, reuse_branch);
        !added) {
      return undone(added.error());
    }
    if (auto written = record(); !written) return undone(written.error());
    if (auto done = journal_->remove(workspace_id); !done) base::log_line(done.error().message());
    return wt;
  }

  // A workspace of the mirror keeps its facts when its worktree cannot be
  // made.
  if (auto written = record(); !written) return std::unexpected(written.error());
  if (auto made = base::mkdir_all(parent, kWorktreesDirMode); !made) {
    return std::unexpected(made.error());
  }
  auto added = journaled_add(*git_, *journal_, ctx, journaled, "origin/" + base_branch, reuse_branch,
                             [&](const std::vector<std::string>& words) -> base::Status {
                               auto r = run_git(ctx, env_, repo, words, true);
                               if (r.ok()) return {};
                               return base::fail(git_failure("worktree add", r, r.out));
                             });
  if (!added) return undone(added.error());
  if (auto done = journal_->remove(workspace_id); !done) base::log_line(done.error().message());
  return wt;
}

base::Status Service::remove_worktree(const base::ContextPtr& ctx, const std::string& wt,
                                      const std::vector<std::string>& repos) {
  auto removed = git_->trimmed(ctx, repos.front(), {"worktree", "remove", "--force", wt});
  if (removed) return {};
  if (ctx->done()) {
    return base::fail(base::wrapf(removed.error(), "worktree remove: {}", removed.error().message()));
  }
  if (auto cleared = clear_worktree(*git_, ctx, repos, wt); !cleared) {
    return base::fail(base::wrapf(cleared.error(), "worktree remove: {}", cleared.error().message()));
  }
  return {};
}

base::Status Service::destroy(const base::ContextPtr& ctx, const std::string& workspace_id) {
  auto life = lifecycle_->lock(workspace_id);
  if (auto settled = settle(ctx, workspace_id); !settled) return settled;
  (void)stop(ctx, workspace_id);
  // Damaged facts do not stop a destroy: the folder is the agent's own, and
  // forgetting deletes the damaged file.
  auto facts = store_->get(workspace_id);
  if (facts && facts->in_place) {
    forget_workspace(workspace_id);
    return {};
  }
  const std::string wt = managed_worktree_path(workspace_id);
  std::error_code ec;
  auto st = fs::symlink_status(wt, ec);
  if (st.type() == fs::file_type::not_found) {
    forget_workspace(workspace_id);
    return {};
  }
  // The folder names its repository while its ".git" link is there; a
  // removal cut short may have taken the link first, and then the facts
  // (or, for a workspace of the mirror, the mirror) tell.
  const std::string known = facts && !facts->repo_path.empty() ? facts->repo_path : mirror_path();
  JournalRecord journaled{.op = std::string(kOpDestroy), .id = workspace_id, .worktree = wt,
                          .repos = owning_repositories(*git_, ctx, wt, known)};
  if (auto written = journal_->write(journaled); !written) return written;
  auto removed = remove_worktree(ctx, wt, journaled.repos);
  // A removal that failed is answered, and the workspace stays: only a
  // crash leaves the record for the next start to finish.
  if (removed) forget_workspace(workspace_id);
  if (auto done = journal_->remove(workspace_id); !done) base::log_line(done.error().message());
  return removed;
}

void Service::forget_workspace(const std::string& workspace_id) {
  store_->forget(workspace_id);
  // Outside any other map lock: a summary or recorder that still ran joins
  // its threads as it goes.
  summaries_->forget(workspace_id);
  recorders_->forget(workspace_id);
  processes_->forget(workspace_id);
  transcripts_->forget(workspace_id);
}

base::Status Service::settle_create(const base::ContextPtr& ctx, const JournalRecord& record) {
  const std::string& repo = record.repos.front();
  const std::string& wt = record.worktree;
  auto complete = complete_worktree_branch(*git_, ctx, repo, wt);
  if (!complete) return std::unexpected(complete.error());
  auto on_disk = store_->load(record.id);
  if (*complete && on_disk && *on_disk && record.facts && **on_disk == *record.facts) {
    return {};  // whole: the worktree and the facts that describe it
  }
  // Not whole: what the add made goes. The facts are left as they are (a
  // workspace of the mirror keeps those written before its add).
  if (exists(wt) || find_registration(*git_, ctx, repo, wt)) {
    if (auto cleared = clear_worktree(*git_, ctx, record.repos, wt); !cleared) return cleared;
  }
  if (record.made_branch && !record.start_commit.empty() &&
      !branch_held(*git_, ctx, repo, record.branch)) {
    // update-ref deletes only while the branch still points where it was made.
    (void)git_->query(ctx, repo, {"update-ref", "-d", "refs/heads/" + record.branch, record.start_commit});
  }
  return {};
}

base::Status Service::settle_destroy(const base::ContextPtr& ctx, const JournalRecord& record) {
  if (exists(record.worktree) || find_registration(*git_, ctx, record.repos.front(), record.worktree)) {
    if (auto removed = remove_worktree(ctx, record.worktree, record.repos); !removed) return removed;
  }
  forget_workspace(record.id);
  return {};
}

}  // namespace ostrel::workspace
