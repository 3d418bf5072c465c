// Restore: an archived workspace rebuilt on this machine from the bundle and
// patch in the repository mirror, its transcript put where the coding agent
// looks for it, its facts recorded anew, and its session resumed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"
#include "snapshot/http_client.h"

namespace ostrel::workspace {
class Service;
}

namespace ostrel::snapshot {

// Checks the session id and branch, rebuilds ROOT/workspaces/ID (never a
// folder of the user's, even for a workspace that worked in place), records
// facts holding only the branches and resumes. Gives the session name.
base::Result<std::string> restore(workspace::Service& svc, const base::ContextPtr& ctx,
                                  const std::string& workspace_id, const std::string& branch,
                                  const std::string& base_branch,
                                  const std::optional<std::string>& session_id,
                                  const std::vector<protocol::RestoreDownload>& downloads,
                                  HttpClient& client = HttpClient::shared());

// Safe as a file name: not empty, not ".", none of "/", "\", ".." and NUL.
bool valid_session_id(const std::string& id);

// The transcript's place: the coding agent's project folder of the worktree
// as the agent will see it once it runs there, and SESSION.jsonl in it.
// Fails when the home folder is unknown.
base::Result<std::string> conversation_dest(const workspace::Service& svc,
                                            const std::string& worktree,
                                            const std::string& session_id);

// What materialize() works on.
struct RestoreTarget {
  std::string mirror;
  std::string worktree;
  std::string branch;
  std::string transcript;  // where the conversation goes; "" for none
  std::vector<std::string> env;  // of the git runs
  std::string data_root;  // names the staging folder (see StagingDir)
};

// Downloads the bundle and the patch into a private staging folder
// ("restore-", the data root's owner digits, "-" and random digits in
// $TMPDIR, removed on return), checks the bundle whole and imports its
// branch under refs/restore/, builds the new worktree detached in a fresh
// folder beside the old one and applies the patch there, downloads the
// transcript into the staging folder, and only then puts the worktree, the
// branch and the transcript in place and verifies them. Until that point
// any failure (a full disk included) removes only what the restore made: the
// old worktree with its uncommitted files, the mirror's branch and the
// transcript stay as they were. The old worktree is removed last. An empty
// conversation over an existing transcript fails with "download
// conversation: empty body". A stale registration of the worktree's folder
// in the mirror (locked by a crash inside `worktree add`) is cleared.
base::Status materialize(const base::ContextPtr& ctx, const RestoreTarget& target,
                         const std::vector<protocol::RestoreDownload>& downloads,
                         HttpClient& client = HttpClient::shared());

}  // namespace ostrel::snapshot
