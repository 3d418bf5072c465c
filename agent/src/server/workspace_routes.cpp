// The workspace routes: thin handlers that check scope and input, call one
// operation of the workspace service, and map its outcome onto an answer.
#include "claude/permission_mode.h"
#include "server/handlers.h"
#include "workspace/changes.h"
#include "workspace/create.h"
#include "workspace/service.h"

namespace ostrel::server {

namespace {

// Sent with a 400 when send_message's body decodes but its content is empty.
constexpr std::string_view kMsgMessageRequiresContent = "message requires content";

// The body send_message decodes: a single JSON field, content, which the handler also requires to
// be non-empty.
struct MessageBody {
  std::string content;
  static constexpr auto fields() { return std::tuple{base::json::field("content", &MessageBody::content)}; }
};

// The answer to create_workspace: the worktree the service returns, under the key "worktree".
struct WorktreeAnswer {
  std::string worktree;
  static constexpr auto fields() { return std::tuple{base::json::field("worktree", &WorktreeAnswer::worktree)}; }
};

struct WorkspacesAnswer {
  std::vector<protocol::LocalSession> workspaces;
  static constexpr auto fields() {
    return std::tuple{base::json::field("workspaces", &WorkspacesAnswer::workspaces)};
  }
};

struct FilesAnswer {
  std::vector<protocol::ChangedFile> files;
  static constexpr auto fields() { return std::tuple{base::json::field("files", &FilesAnswer::files)}; }
};

struct DiffAnswer {
  std::string diff;
  static constexpr auto fields() { return std::tuple{base::json::field("diff", &DiffAnswer::diff)}; }
};

// Lets respond() take operations that return only a Status: a failure passes its error through
// unchanged, and a success becomes the given word, so a stop that succeeds answers "stopped".
base::Result<std::string> as_text(const base::Status& st, std::string_view text) {
  if (!st) return std::unexpected(st.error());
  return std::string(text);
}

}  // namespace

// The body is decoded, its scope checked and its permission mode parsed before the service is
// called, so bad input never reaches create(); an unknown mode answers 400 with the parser's
// message.
void create_workspace(const HandlerContext& s, Request& req, ResponseWriter& w) {
  protocol::CreateWorkspaceRequest body;
  if (!decode(req, w, body)) return;
  if (!require_workspace(req, w, body.workspace_id)) return;
  auto mode = claude::parse_permission_mode(body.permission_mode);
  if (!mode) {
    write_error(w, 400, kCodeInvalidRequest, mode.error().message());
    return;
  }
  auto wt = s.service->create(req.ctx, body.workspace_id, body.branch, body.base_branch, body.repo_path,
                         *mode, body.title);
  if (!wt) {
    // A refused bypass is the caller's request at fault, so it answers 400; any other failure of
    // create() answers 500.
    if (wt.error().is(workspace::bypass_refused_error())) {
      write_error(w, 400, kCodeInvalidRequest, wt.error().message());
    } else {
      write_error(w, 500, kCodeInternal, wt.error().message());
    }
    return;
  }
  write_json(w, 200, WorktreeAnswer{*wt});
}

void list_workspaces(const HandlerContext& s, Request& req, ResponseWriter& w) {
  // Listing covers every workspace, so only claims scoped to the wildcard "*" may list; a request
  // with no claims at all also gets 401.
  if (!req.claims || req.claims->workspace_id != "*") {
    write_error(w, 401, kCodeUnauthorized, kMsgListingScope);
    return;
  }
  write_json(w, 200, WorkspacesAnswer{s.service->local_sessions(req.ctx)});
}

void start_workspace(const HandlerContext& s, Request& req, ResponseWriter& w) {
  // As in each handler below, the id comes from the path and its scope is checked before the
  // service is touched.
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  // Start and resume pass an empty string as the third argument, and their result goes to
  // respond() as it stands.
  respond(w, s.service->start(req.ctx, id, ""));
}

void stop_workspace(const HandlerContext& s, Request& req, ResponseWriter& w) {
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  // Stop returns only a Status, so as_text turns its success into a text answer.
  respond(w, as_text(s.service->stop(req.ctx, id), "stopped"));
}

void resume_workspace(const HandlerContext& s, Request& req, ResponseWriter& w) {
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  respond(w, s.service->resume(req.ctx, id, ""));
}

void destroy_workspace(const HandlerContext& s, Request& req, ResponseWriter& w) {
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  respond(w, as_text(s.service->destroy(req.ctx, id), "destroyed"));
}

void send_message(const HandlerContext& s, Request& req, ResponseWriter& w) {
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  MessageBody body;
  if (!decode(req, w, body)) return;
  // Checked after decoding so that a body that fails to decode and one with empty content get
  // distinct errors.
  if (body.content.empty()) {
    write_error(w, 400, kCodeInvalidRequest, kMsgMessageRequiresContent);
    return;
  }
  // Delivery runs on a context of its own: it goes on when the client leaves.
  respond(w, as_text(s.service->send_message(id, body.content), "sent"));
}

void workspace_summary(const HandlerContext& s, Request& req, ResponseWriter& w) {
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  write_json(w, 200, s.service->summary_of(req.ctx, id));
}

void workspace_changes(const HandlerContext& s, Request& req, ResponseWriter& w) {
  const std::string id = req.path_value("id");
  if (!require_workspace(req, w, id)) return;
  // With no path query (or an empty one) the handler lists the changed files; with one, it answers
  // that file's diff instead.
  std::string path = req.query_first("path").value_or("");
  if (!path.empty()) {
    auto diff = s.service->file_diff(req.ctx, id, path);
    if (!diff) {
      const auto& e = diff.error();
      // A malformed path answers 400, a path outside the change set 404, and any other failure
      // 500.
      if (e.is(workspace::invalid_path_error())) {
        write_error(w, 400, kCodeInvalidRequest, e.message());
      } else if (e.is(workspace::not_in_change_set_error())) {
        write_error(w, 404, kCodeNotFound, e.message());
      } else {
        write_error(w, 500, kCodeInternal, e.message());
      }
      return;
    }
    write_json(w, 200, DiffAnswer{*diff});
    return;
  }
  // Any failure to list changes answers 500; no error is told apart here.
  auto files = s.service->changes(req.ctx, id);
  if (!files) {
    write_error(w, 500, kCodeInternal, files.error().message());
    return;
  }
  write_json(w, 200, FilesAnswer{*files});
}

}  // namespace ostrel::server
