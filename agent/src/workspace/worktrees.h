// The agent's own worktree folders (ROOT/workspaces/ID) as a crash can leave
// them: whether one is whole, and clearing what is left of one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::workspace {

class GitRunner;

// What `repo` has registered for the worktree folder `wt`.
struct Registration {
  std::string branch;  // the checked-out branch without "refs/heads/"; empty when detached
  bool locked = false;    // "initializing" while an add runs, or locked by hand
  std::string lock_reason;  // the reason given with the lock, if any
  bool prunable = false;  // its folder or link is gone
};

// The registration of `wt` among `repo`'s worktrees; nullopt when there is
// none, or git cannot answer (`repo` is no repository).
std::optional<Registration> find_registration(const GitRunner& git, const base::ContextPtr& ctx,
                                              const std::string& repo, const std::string& wt);

// git's own lock on a worktree whose `worktree add` has not finished.
inline constexpr std::string_view kAddLockReason = "initializing";

// The branch of `wt` when it is a complete worktree of `repo`: registered,
// not prunable, not locked by an add that never finished (a lock of the
// user's protects a worktree, it does not make it incomplete), and its HEAD
// names a commit ("" when detached); nullopt when it is not complete. A run
// that did not complete is an error.
base::Result<std::optional<std::string>> complete_worktree_branch(const GitRunner& git,
                                                                  const base::ContextPtr& ctx,
                                                                  const std::string& repo,
                                                                  const std::string& wt);

// The repositories that may hold a registration of `wt`: the one its ".git"
// link names (asked only when the link is there, so that git never walks up
// to a repository around the data root), then `known` (from the facts, or
// the mirror) when it differs.
std::vector<std::string> owning_repositories(const GitRunner& git, const base::ContextPtr& ctx,
                                             const std::string& wt, const std::string& known);

// Removes the folder `wt` and its registration in each of `repos`, whatever
// state an interrupted add or remove left them in: unlock, remove with
// double force, delete what is left, then drop the registration of `wt`
// alone (git drops one whose folder is gone). Never prunes: a repository's
// other worktrees, on a drive that is away, keep theirs. Fails only when
// the folder cannot be deleted ("remove WT: CAUSE"); git's own refusals are
// not errors.
base::Status clear_worktree(const GitRunner& git, const base::ContextPtr& ctx,
                            const std::vector<std::string>& repos, const std::string& wt);

// After a folder was renamed, its worktree registration follows it (`git
// worktree repair` in it). Only a folder that is a linked worktree (".git"
// is a file) is asked, so git never looks at a repository around it.
void repair_worktree_links(const GitRunner& git, const base::ContextPtr& ctx, const std::string& dir);

}  // namespace ostrel::workspace
