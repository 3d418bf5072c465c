// The data root's layout and the facts store: where a workspace's folders and
// files lie under the root, and its facts record, cached.
//
// Layout (ROOT = root(), ID = workspace id):
//   ROOT/workspaces/ID           the workspace's git worktree (not in place)
//   ROOT/facts/ID.json           the facts file; ID.json.tmp while it is written
//   ROOT/casts/ID/session.cast   the terminal recording
//   ROOT/conversations/ID.jsonl  the engine transcript
//   ROOT/repo.git                the repository mirror, provided from outside
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "workspace/facts.h"

namespace ostrel::workspace {

class Store {
 public:
  // `root` with any trailing "/" dropped.
  explicit Store(std::string root);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& root() const { return root_; }
  // ROOT/workspaces/ID whatever the facts say: the folder the agent owns.
  std::string managed_worktree_path(const std::string& workspace_id) const;
  std::string mirror_path() const;
  std::string cast_dir(const std::string& workspace_id) const;
  std::string cast_path(const std::string& workspace_id) const;
  std::string facts_dir() const;
  std::string facts_path(const std::string& workspace_id) const;

  // The folder the workspace's coding agent works in: the facts' repo_path
  // for a known in-place workspace, else ROOT/workspaces/ID (existing or not).
  std::string worktree_path(const std::string& workspace_id);

  // The cached facts, or those read from the facts file (then cached).
  // nullopt when neither exists or the file does not decode; a failure is
  // never cached.
  std::optional<WorkspaceFacts> get(const std::string& workspace_id);
  // Caches the whole record, then replaces the facts file through ID.json.tmp
  // and a rename. A failed write leaves at most the old file in place, is
  // logged, and is returned so that an operation that reports success to its
  // client can report the failure instead. The cache keeps the new record.
  base::Status set(const std::string& workspace_id, const WorkspaceFacts& facts);
  // Drops the cached record and deletes the facts file.
  void forget(const std::string& workspace_id);

 private:
  const std::string root_;  // constant after construction

  // Guards cache_. Also held while get() reads the facts file and forget()
  // deletes it, so that a reader that missed the cache cannot bring back the
  // record of a file about to be deleted.
  std::mutex mu_;
  std::map<std::string, WorkspaceFacts> cache_;
};

}  // namespace ostrel::workspace
