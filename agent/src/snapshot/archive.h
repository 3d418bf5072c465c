// Archive: a workspace turned into six artefacts (transcript, terminal
// recording, git bundle, uncommitted patch, summary, manifest) that are
// staged in a private folder, checksummed, and uploaded to the caller's URLs
// with the manifest last.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"
#include "snapshot/http_client.h"
#include "snapshot/manifest.h"

namespace ostrel::workspace {
class Service;
}

namespace ostrel::snapshot {

// What archive() gathers from the workspace service for produce().
struct ArchiveInput {
  std::string workspace_id;
  std::string worktree;
  std::string cast_path;
  std::string transcript_path;  // "" when there is none
  std::optional<std::string> session_id;
  protocol::WorkspaceSummary summary;
  std::string archived_at;  // as the caller gave it
  std::vector<protocol::ArchiveUpload> uploads;
  std::string claude_version;
  // The environment of git runs (the session environment).
  std::vector<std::string> env;
  // The agent's data root: it names the staging folder (see StagingDir).
  std::string data_root;
};

// Stops the workspace's session (a failure ends the archive before anything
// is staged), gathers its paths, summary ("archived") and versions, and
// hands them to produce(). Takes no workspace lock.
base::Result<Manifest> archive(workspace::Service& svc, const base::ContextPtr& ctx,
                               const std::string& workspace_id, const std::string& archived_at,
                               const std::vector<protocol::ArchiveUpload>& uploads,
                               HttpClient& client = HttpClient::shared());

// Stages, checksums and uploads; the staging folder ("snapshot-", the data
// root's owner digits, "-" and random digits in $TMPDIR) is gone when this
// returns, whatever the outcome. Upload URLs are checked after staging and
// before the first upload.
base::Result<Manifest> produce(const base::ContextPtr& ctx, const ArchiveInput& in,
                               HttpClient& client = HttpClient::shared());

// The session id a transcript path names: its last element without the
// extension; nullopt for "" or when nothing is left.
std::optional<std::string> session_id_from_log(const std::string& transcript_path);

// `claude --version` (looked up on the PATH of `env`), trimmed; "" on any failure.
std::string claude_version(const base::ContextPtr& ctx, const std::vector<std::string>& env);

struct Checksum {
  std::string text;  // "sha256:" and 64 lower-case hex digits
  int64_t size = 0;  // bytes read
};
// Streams the file through SHA-256 in fixed-size chunks.
base::Result<Checksum> checksum_file(const std::string& path);

// Writes to `patch_path` (mode 0644, streamed by git) the binary diff of the
// worktree against HEAD, made the same way whatever the user's git
// configuration says, with the untracked files that git's standard ignore
// rules keep (outside a sparse checkout's cone too) shown as new files. They
// are marked in `private_index`, a copy of the worktree's index made there,
// so the worktree's own index and its lock are never written, whatever
// becomes of the request. Fails with "read index: ", "git add: ",
// "git diff: ", "write patch: " or "check patch: " and the cause, and with
// "archive patch: " naming each nested repository or changed submodule,
// whose work a patch can't carry: a patch that might lack part of the
// worktree, or that does not apply to HEAD, is never answered.
base::Status build_patch(const base::ContextPtr& ctx, const std::vector<std::string>& env,
                         const std::string& worktree, const std::string& private_index,
                         const std::string& patch_path);

}  // namespace ostrel::snapshot
