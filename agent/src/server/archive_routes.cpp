// The archive and restore routes: scope first, then the body and its
// required fields, then one operation whose failure is answered as 500.
#include <algorithm>

#include "base/log.h"
#include "server/handlers.h"
#include "snapshot/archive.h"
#include "snapshot/restore.h"
#include "workspace/service.h"

namespace ostrel::server {

namespace {

constexpr std::string_view kMsgArchiveRequires = "archive requires archivedAt and upload URLs";
constexpr std::string_view kMsgRestoreRequires = "restore requires a branch and download URLs";

// A failed archive or restore leaves one log line, "archive ws-ID: cause":
// git's output in the cause is folded onto that line.
void log_failure(std::string_view op, const std::string& id, const base::Error& error) {
  std::string cause = error.message();
  std::replace_if(cause.begin(), cause.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  base::logf("{} {}: {}", op, workspace::Service::session_name(id), cause);
}

}  // namespace

void archive_workspace(const HandlerContext& s, Request& req, ResponseWriter& w) {
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  protocol::ArchiveWorkspaceRequest body;
  if (!decode(req, w, body)) return;
  if (body.archived_at.empty() || body.uploads.empty()) {
    write_error(w, 400, kCodeInvalidRequest, kMsgArchiveRequires);
    return;
  }
  // Held throughout, so that no restore, create or destroy of the same
  // workspace changes the worktree while it is archived.
  auto life = s.service->lock_lifecycle(id);
  auto manifest = snapshot::archive(*s.service, req.ctx, id, body.archived_at, body.uploads);
  life.unlock();
  if (!manifest) {
    log_failure("archive", id, manifest.error());
    write_error(w, 500, kCodeInternal, manifest.error().message());
    return;
  }
  write_json(w, 200, *manifest);
}

void restore_workspace(const HandlerContext& s, Request& req, ResponseWriter& w) {
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  protocol::RestoreWorkspaceRequest body;
  if (!decode(req, w, body)) return;
  if (body.branch.empty() || body.downloads.empty()) {
    write_error(w, 400, kCodeInvalidRequest, kMsgRestoreRequires);
    return;
  }
  auto session = snapshot::restore(*s.service, req.ctx, id, body.branch, body.base_branch,
                                  body.session_id, body.downloads);
  if (!session) log_failure("restore", id, session.error());
  respond(w, session);
}

}  // namespace ostrel::server
