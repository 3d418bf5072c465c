// Placeholders: each applies its route's scope rule and reads its body, then answers 500.
#include "server/handlers.h"
#include "server/not_implemented.h"

namespace ostrel::server {

void archive_workspace(const Server&, Request& req, ResponseWriter& w) {
  if (!require_workspace(req, w, req.path_value("id"))) return;
  protocol::ArchiveWorkspaceRequest body;
  if (!decode(req, w, body)) return;
  not_implemented(w);
}

void restore_workspace(const Server&, Request& req, ResponseWriter& w) {
  if (!require_workspace(req, w, req.path_value("id"))) return;
  protocol::RestoreWorkspaceRequest body;
  if (!decode(req, w, body)) return;
  not_implemented(w);
}

}  // namespace ostrel::server
