// archive(): what the workspace service contributes to an archive.
#include "snapshot/archive.h"

#include <filesystem>

#include "base/process.h"
#include "base/strings.h"
#include "snapshot/artifacts.h"
#include "workspace/service.h"

namespace ostrel::snapshot {

namespace {

constexpr std::string_view kArchivedState = "archived";

}  // namespace

// Takes the file name after the last '/', or the whole string if there is none, and cuts it at its
// last '.': "/logs/abc.jsonl" gives "abc". An empty path, or a name such as ".log" that is empty
// once cut, gives no id.
std::optional<std::string> session_id_from_log(const std::string& transcript_path) {
  if (transcript_path.empty()) return std::nullopt;
  std::string name = transcript_path.substr(transcript_path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  if (name.empty()) return std::nullopt;
  return name;
}

// Runs "claude --version" in the workspace's environment; any failure gives an empty string rather
// than an error, so the archive goes ahead without a version.
std::string claude_version(const base::ContextPtr& ctx, const std::vector<std::string>& env) {
  base::Command cmd;
  cmd.argv = {"claude", "--version"};
  cmd.env = env;
  auto r = base::run(ctx, cmd);
  if (!r.ok()) return "";
  return std::string(base::trim_ascii_space(r.out));
}

base::Result<Manifest> archive(workspace::Service& svc, const base::ContextPtr& ctx,
                               const std::string& workspace_id, const std::string& archived_at,
                               const std::vector<protocol::ArchiveUpload>& uploads,
                               HttpClient& client) {
  // Damaged facts leave the worktree's folder unknown: nothing is archived.
  if (auto facts = svc.facts(workspace_id); !facts) return std::unexpected(facts.error());
  // Stopping also ends the recording, so the cast file is complete.
  if (auto st = svc.stop(ctx, workspace_id); !st) return std::unexpected(st.error());
  ArchiveInput in;
  in.workspace_id = workspace_id;
  // Read after the stop, then marked "archived" whatever state the service reports.
  in.summary = svc.summary_of(ctx, workspace_id);
  in.summary.state = kArchivedState;
  in.worktree = svc.worktree_path(workspace_id);
  in.cast_path = svc.cast_path(workspace_id);
  in.transcript_path = svc.transcript_path(workspace_id);
  in.session_id = session_id_from_log(in.transcript_path);
  in.claude_version = claude_version(ctx, svc.env());
  in.archived_at = archived_at;
  in.uploads = uploads;
  in.env = svc.env();
  // The data root is the folder holding the mirror: a mirror path of "/data/mirror" gives "/data".
  in.data_root = std::filesystem::path(svc.mirror_path()).parent_path().string();
  // Everything produce() needs is gathered in `in`; writing the archive and uploading are left to
  // it.
  return produce(ctx, in, client);
}

}  // namespace ostrel::snapshot
