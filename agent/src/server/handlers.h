// The route handlers, one group per file: workspace_routes.cpp,
// archive_routes.cpp and stream_routes.cpp. Bearer routes are wrapped by
// `authed` in the route table, so their handlers find the verified claims on
// the request; the stream routes check the query token themselves.
#pragma once

#include "server/server.h"

namespace ostrel::server {

// workspace_routes.cpp
void create_workspace(const HandlerContext& s, Request& req, ResponseWriter& w);
void list_workspaces(const HandlerContext& s, Request& req, ResponseWriter& w);
void start_workspace(const HandlerContext& s, Request& req, ResponseWriter& w);
void stop_workspace(const HandlerContext& s, Request& req, ResponseWriter& w);
void resume_workspace(const HandlerContext& s, Request& req, ResponseWriter& w);
void destroy_workspace(const HandlerContext& s, Request& req, ResponseWriter& w);
void send_message(const HandlerContext& s, Request& req, ResponseWriter& w);
void workspace_summary(const HandlerContext& s, Request& req, ResponseWriter& w);
void workspace_changes(const HandlerContext& s, Request& req, ResponseWriter& w);

// archive_routes.cpp
void archive_workspace(const HandlerContext& s, Request& req, ResponseWriter& w);
void restore_workspace(const HandlerContext& s, Request& req, ResponseWriter& w);

// stream_routes.cpp
void pty(const HandlerContext& s, Request& req, ResponseWriter& w);
void events(const HandlerContext& s, Request& req, ResponseWriter& w);
void events_ws(const HandlerContext& s, Request& req, ResponseWriter& w);

}  // namespace ostrel::server
