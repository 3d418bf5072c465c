// The route handlers, one group per file: workspace_routes.cpp,
// archive_routes.cpp and stream_routes.cpp. Bearer routes are wrapped by
// `authed` in the route table, so their handlers find the verified claims on
// the request; the stream routes check the query token themselves.
#pragma once

#include "server/server.h"

namespace ostrel::server {

// workspace_routes.cpp
void create_workspace(const Server& s, Request& req, ResponseWriter& w);
void list_workspaces(const Server& s, Request& req, ResponseWriter& w);
void start_workspace(const Server& s, Request& req, ResponseWriter& w);
void stop_workspace(const Server& s, Request& req, ResponseWriter& w);
void resume_workspace(const Server& s, Request& req, ResponseWriter& w);
void destroy_workspace(const Server& s, Request& req, ResponseWriter& w);
void send_message(const Server& s, Request& req, ResponseWriter& w);
void workspace_summary(const Server& s, Request& req, ResponseWriter& w);
void workspace_changes(const Server& s, Request& req, ResponseWriter& w);

// archive_routes.cpp
void archive_workspace(const Server& s, Request& req, ResponseWriter& w);
void restore_workspace(const Server& s, Request& req, ResponseWriter& w);

// stream_routes.cpp
void pty(const Server& s, Request& req, ResponseWriter& w);
void events(const Server& s, Request& req, ResponseWriter& w);
void events_ws(const Server& s, Request& req, ResponseWriter& w);

}  // namespace ostrel::server
