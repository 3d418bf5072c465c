// The data root's layout and the facts store: where a workspace's folders and
// files lie under the root, and its facts record, cached.
//
// Layout (ROOT = root(), ID = workspace id):
//   ROOT/workspaces/ID           the workspace's git worktree (not in place)
//   ROOT/facts/ID.json           the facts file; ID.json.tmp while it is written
//   ROOT/casts/ID/session.cast   the terminal recording
//   ROOT/conversations/ID.jsonl  the engine transcript
//   ROOT/repo.git                the repository mirror, provided from outside
//   ROOT/agent.lock              locked by the agent that runs on ROOT
//   ROOT/journal/ID.json         the record of a create, restore or destroy under way
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "workspace/facts.h"

namespace ostrel::workspace {

// Takes the data root's lock for the life of the process: an exclusive
// flock(2) on ROOT/agent.lock (made 0600 when missing, and ROOT 0700 when
// missing). The descriptor is close-on-exec and meant never to be closed:
// the lock ends with the process, and no child (a tmux server among them)
// keeps it. While another process holds it, fails with "lock
// ROOT/agent.lock: an agent is already running on ROOT: stop it first",
// without waiting. Answers the descriptor.
base::Result<int> hold_root_lock(const std::string& root);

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
  // ROOT/journal: records of changes under way (see journal.h).
  std::string journal_dir() const;
  std::string facts_path(const std::string& workspace_id) const;

  // The folder the workspace's coding agent works in: the facts' repo_path
  // for a known in-place workspace, else ROOT/workspaces/ID (existing or not).
  std::string worktree_path(const std::string& workspace_id);

  // The cached facts, or those read from the facts file (then cached);
  // nullopt when the workspace has no facts file. A file that is there but
  // cannot be read or decoded fails with "read facts ID: CAUSE", never
  // counts as none, and is left as it is; a failure is never cached, so a
  // file put right is read again.
  base::Result<std::optional<WorkspaceFacts>> load(const std::string& workspace_id);
  // load() for callers that only show or locate: an unreadable file counts
  // as none (the operations that act refuse it through load()).
  std::optional<WorkspaceFacts> get(const std::string& workspace_id);
  // The errors of the facts files in the folder that cannot be read, in
  // file-name order.
  std::vector<base::Error> unreadable();
  // Replaces the facts file through ID.json.tmp: the temporary file is
  // synced, renamed over the facts file and the folder synced, so that a
  // power loss leaves the old record or the new one. The cache takes the new
  // record only once the rename has put it in place: a failed write is
  // logged and returned, and leaves the old file and the old cached record.
  base::Status set(const std::string& workspace_id, const WorkspaceFacts& facts);
  // Drops the cached record and deletes the facts file.
  void forget(const std::string& workspace_id);

 private:
  const std::string root_;  // constant after construction

  // Guards cache_. Also held while load() reads the facts file and forget()
  // deletes it, so that a reader that missed the cache cannot bring back the
  // record of a file about to be deleted. Not held while set() writes and
  // syncs: writers of one workspace are ordered by its lifecycle lock.
  std::mutex mu_;
  std::map<std::string, WorkspaceFacts> cache_;
};

}  // namespace ostrel::workspace
