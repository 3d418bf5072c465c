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
//
// Holds the workspace's lifecycle lock throughout. Refuses, changing
// nothing, a branch that another worktree of the mirror has checked out
// ("restore: branch "B" is checked out in workspace ID"). The bundle and
// patch are downloaded into a private staging folder ("restore-", the data
// root's owner digits, "-" and random digits in $TMPDIR, removed on
// return); the bundle is checked whole and its branch imported under
// refs/restore/; the new worktree is built detached beside the old one
// with the patch applied, the transcript copied beside its place; then the
// new worktree takes the old one's place, the branch is set and verified
// and the facts written. A journal record written before each of those
// steps names everything made or moved: until the restore is wholly done,
// any failure or a restart puts the old worktree (with its uncommitted and
// untracked files), the mirror's branch, the facts and the transcript back
// as they were and removes what the restore made; once done, the old
// worktree and its registration go. An empty conversation over an existing
// transcript fails with "download conversation: empty body".
base::Result<std::string> restore(workspace::Service& svc, const base::ContextPtr& ctx,
                                  const std::string& workspace_id, const std::string& branch,
                                  const std::string& base_branch,
                                  const std::optional<std::string>& session_id,
                                  const std::vector<protocol::RestoreDownload>& downloads,
                                  HttpClient& client = HttpClient::shared());

// restore() without the resume: the worktree, the transcript and the facts,
// under the workspace's lifecycle lock.
base::Status rebuild(workspace::Service& svc, const base::ContextPtr& ctx, const std::string& workspace_id,
                     const std::string& branch, const std::string& base_branch,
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

}  // namespace ostrel::snapshot
