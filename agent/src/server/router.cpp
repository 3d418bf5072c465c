// Matching requests to the route table.
#include "server/router.h"

#include <algorithm>

#include "server/handlers.h"

namespace ostrel::server {

// The table is scanned in this order by Router::match, so when two entries could both take a
// request, the earlier one wins. Only "/health" has no check and runs on the I/O thread. Only the
// message route gets the larger body limit; every other route keeps kBodyLimit.
std::vector<Route> routes() {
  return {
      {"GET", "/health", health, /*on_io_thread=*/true},
      {"POST", "/workspaces", create_workspace, false, kBodyLimit, check_bearer_and_body},
      {"GET", "/workspaces", list_workspaces, false, kBodyLimit, check_bearer},
      {"POST", "/workspaces/{id}/start", start_workspace, false, kBodyLimit, check_bearer},
      {"POST", "/workspaces/{id}/stop", stop_workspace, false, kBodyLimit, check_bearer},
      {"POST", "/workspaces/{id}/resume", resume_workspace, false, kBodyLimit, check_bearer},
      {"POST", "/workspaces/{id}/archive", archive_workspace, false, kBodyLimit, check_bearer_and_body},
      {"POST", "/workspaces/{id}/restore", restore_workspace, false, kBodyLimit, check_bearer_and_body},
      {"POST", "/workspaces/{id}/destroy", destroy_workspace, false, kBodyLimit, check_bearer},
      {"POST", "/workspaces/{id}/message", send_message, false, kMessageBodyLimit, check_bearer_and_body},
      {"GET", "/pty", pty, false, kBodyLimit, check_query_token},
      {"GET", "/events", events, false, kBodyLimit, check_query_token},
      {"GET", "/events-ws", events_ws, false, kBodyLimit, check_query_token},
      {"GET", "/workspaces/{id}/summary", workspace_summary, false, kBodyLimit, check_bearer},
      {"GET", "/workspaces/{id}/changes", workspace_changes, false, kBodyLimit, check_bearer},
  };
}

// Each pattern is split into its segments once, here, so that match only compares strings. For
// example, "/workspaces/{id}/start" becomes "workspaces", "{id}", "start", and "/health" becomes
// "health".
Router::Router(std::vector<Route> routes) {
  for (auto& r : routes) {
    Compiled c;
    std::string_view p = r.pattern;
    // An empty pattern or one without the leading slash would break this step, so every table
    // entry must start with "/".
    p.remove_prefix(1);  // every pattern starts with "/"
    while (true) {
      size_t slash = p.find('/');
      // On the last segment slash is npos, and substr(0, npos) takes the rest of the pattern. A
      // trailing "/" therefore leaves an empty last segment, which only an empty request segment
      // can equal.
      c.segments.emplace_back(p.substr(0, slash));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    c.route = std::move(r);
    routes_.push_back(std::move(c));
  }
}

// Routes are tried in table order. The first one whose segment count, segments and method all fit
// is returned. The methods of routes whose path fits but whose method does not are gathered for
// the Allow list.
RouteMatch Router::match(std::string_view method, const std::vector<std::string>& segments) const {
  RouteMatch out;
  std::vector<std::string> allowed;
  for (const auto& c : routes_) {
    if (c.segments.size() != segments.size()) continue;
    auto is_param = [](const std::string& want) {
      // The size must be more than 2, so "{}" is an ordinary literal segment rather than a
      // parameter.
      return want.size() > 2 && want.front() == '{' && want.back() == '}';
    };
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; i++) {
      const std::string& want = c.segments[i];
      // A parameter takes any non-empty segment. A literal segment must be equal byte for byte, so
      // matching is case-sensitive.
      ok = is_param(want) ? !segments[i].empty() : want == segments[i];
    }
    if (!ok) continue;
    const std::string& m = c.route.method;
    // A HEAD request is served by the GET route of the same path.
    if (m == method || (m == "GET" && method == "HEAD")) {
      out.kind = RouteMatch::kFound;
      out.route = &c.route;
      // Built only for the route that matched: most requests pass several
      // patterns of the same length first.
      for (size_t i = 0; i < segments.size(); i++) {
        const std::string& want = c.segments[i];
        // The parameter name is the pattern segment without its braces. For "{id}" against "ws-1"
        // the pair is ("id", "ws-1").
        if (is_param(want)) out.params.emplace_back(want.substr(1, want.size() - 2), segments[i]);
      }
      return out;
    }
    // The path fits but the method does not, so this route's method joins the Allow list, with
    // HEAD added for a GET route.
    allowed.push_back(m);
    if (m == "GET") allowed.push_back("HEAD");
  }
  // No pattern fit the path, so the result stays kNotFound with no route and no params.
  if (allowed.empty()) return out;
  std::sort(allowed.begin(), allowed.end());
  // Sorting, then removing duplicates, gives each method once. For example, on "/workspaces" the
  // POST route adds "POST" and the GET route adds "GET" and "HEAD", and a DELETE request gets the
  // Allow value "GET, HEAD, POST".
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  out.kind = RouteMatch::kMethodNotAllowed;
  for (const auto& m : allowed) {
    if (!out.allow.empty()) out.allow += ", ";
    out.allow += m;
  }
  return out;
}

}  // namespace ostrel::server
