// Checking and clearing the agent's own worktree folders, with git's porcelain worktree list.
#include "workspace/worktrees.h"

#include <filesystem>
#include <sstream>

#include "base/strings.h"
#include "workspace/git.h"

namespace ostrel::workspace {

namespace fs = std::filesystem;

namespace {

// Each record in the porcelain list opens with a "worktree " line. A record whose HEAD is detached
// has no "branch refs/heads/" line, so its branch stays empty. A lock line is either "locked"
// alone or "locked" followed by a space and the reason.
constexpr std::string_view kWorktreeKey = "worktree ";
constexpr std::string_view kBranchKey = "branch refs/heads/";
constexpr std::string_view kLockedKey = "locked";
constexpr std::string_view kPrunableKey = "prunable";

// Paths compared as the file system resolves them: the data root may be
// reached through a link, while git prints resolved paths.
std::string resolved(const std::string& path) {
  // On any error the path is compared exactly as given. weakly_canonical resolves the part that
  // exists and appends the rest unchanged.
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

std::optional<Registration> find_registration(const GitRunner& git, const base::ContextPtr& ctx,
                                              const std::string& repo, const std::string& wt) {
  // A failed run and an empty answer both give nullopt, so callers cannot tell a missing
  // registration from a git that did not answer.
  auto listed = git.query(ctx, repo, {"worktree", "list", "--porcelain"});
  if (!listed || !*listed) return std::nullopt;
  const std::string want = resolved(wt);
  std::istringstream lines(**listed);
  std::optional<Registration> current;
  bool matched = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kWorktreeKey)) {
      // The next "worktree " line after the matching record closes that record, so the scan stops
      // there. Each record starts a fresh Registration, but only a matching record has fields
      // filled in.
      if (matched) return current;
      matched = resolved(line.substr(kWorktreeKey.size())) == want;
      current = Registration{};
    } else if (matched && line.starts_with(kBranchKey)) {
      current->branch = line.substr(kBranchKey.size());
    } else if (matched && line.starts_with(kLockedKey)) {
      current->locked = true;
      // For "locked initializing", the reason starts after the space and is "initializing". A bare
      // "locked" leaves lock_reason empty.
      if (line.size() > kLockedKey.size()) current->lock_reason = line.substr(kLockedKey.size() + 1);
    } else if (matched && line.starts_with(kPrunableKey)) {
      current->prunable = true;
    }
  }
  // The last record has no following "worktree " line, so a match there ends with the loop.
  if (matched) return current;
  return std::nullopt;
}

base::Result<std::optional<std::string>> complete_worktree_branch(const GitRunner& git,
                                                                  const base::ContextPtr& ctx,
                                                                  const std::string& repo,
                                                                  const std::string& wt) {
  auto reg = find_registration(git, ctx, repo, wt);
  // find_registration turns every failure into nullopt. This check reports a context that ended
  // meanwhile as cancellation rather than as an incomplete worktree.
  if (ctx->done()) return base::fail(base::canceled_error());
  if (!reg || reg->prunable || (reg->locked && reg->lock_reason == kAddLockReason)) return std::nullopt;
  // Without the link git would answer for a repository around the folder.
  std::error_code ec;
  // symlink_status does not follow a link, so a ".git" link whose target is gone still counts as
  // present. An error reading it counts as absent.
  if (!fs::exists(fs::symlink_status(fs::path(wt) / ".git", ec))) return std::nullopt;
  auto head = git.query(ctx, wt, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
  // A run that failed is an error. An empty answer (HEAD names no commit) only makes the worktree
  // incomplete.
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::nullopt;
  return reg->branch;
}

std::vector<std::string> owning_repositories(const GitRunner& git, const base::ContextPtr& ctx,
                                             const std::string& wt, const std::string& known) {
  std::vector<std::string> repos;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(fs::path(wt) / ".git", ec))) {
    // This asks for the shared git directory as an absolute path. A failed or empty answer adds
    // nothing to the list.
    auto common = git.query(ctx, wt, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (common && *common && !(*common)->empty()) repos.push_back(**common);
  }
  // Both sides are resolved, so the same repository reached through a link is not listed twice.
  // When git gave nothing, `known` is the only entry.
  if (repos.empty() || resolved(repos.front()) != resolved(known)) repos.push_back(known);
  return repos;
}

base::Status clear_worktree(const GitRunner& git, const base::ContextPtr& ctx,
                            const std::vector<std::string>& repos, const std::string& wt) {
  // A locked registration survives both a remove with one force and a prune.
  for (const std::string& repo : repos) {
    (void)git.query(ctx, repo, {"worktree", "unlock", wt});
    (void)git.query(ctx, repo, {"worktree", "remove", "-f", "-f", wt});
  }
  std::error_code ec;
  // remove_all deletes whatever git left behind, or the whole folder when git refused. A folder
  // that is already gone sets no error.
  fs::remove_all(wt, ec);
  if (ec) return base::fail(base::errorf("remove {}: {}", wt, base::errno_text(ec.value())));
  // Cancellation is checked only after the folder is deleted, so an ended context can leave
  // registrations behind.
  if (ctx->done()) return base::fail(base::canceled_error());
  // With the folder gone, this drops that one registration.
  for (const std::string& repo : repos) (void)git.query(ctx, repo, {"worktree", "remove", "-f", "-f", wt});
  return {};
}

}  // namespace ostrel::workspace
