// The route table and how a request finds its route. Patterns are matched
// exactly, segment by segment ("{name}" takes one non-empty segment); a GET
// pattern also serves HEAD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/server.h"

namespace ostrel::server {

// Largest body a handler may read: the JSON records of the agent's routes
// are small; a prompt given to a session may be long.
inline constexpr uint64_t kBodyLimit = 1 << 20;
inline constexpr uint64_t kMessageBodyLimit = 16 << 20;

// Runs on the I/O thread before the handler is handed to a worker: cheap
// and never blocking (a token's signature, a claim against the path). False
// when it has answered the request, which then ends there.
using RequestCheck = bool (*)(const HandlerContext& s, Request& req, ResponseWriter& w);

struct Route {
  std::string method;
  std::string pattern;  // e.g. "/workspaces/{id}/start"
  Handler handler;
  // Cheap and never blocking: may run on the I/O thread itself (and so
  // cannot read a body).
  bool on_io_thread = false;
  uint64_t body_limit = kBodyLimit;
  RequestCheck check = nullptr;
};

// The agent's routes, in registration order.
std::vector<Route> routes();

struct RouteMatch {
  enum Kind { kFound, kNotFound, kMethodNotAllowed };
  Kind kind = kNotFound;
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  std::string allow;  // for kMethodNotAllowed: the methods the path has, e.g. "GET, HEAD, POST"
};

class Router {
 public:
  explicit Router(std::vector<Route> routes);
  // `segments` are the decoded segments of an absolute path (none for any other path).
  RouteMatch match(std::string_view method, const std::vector<std::string>& segments) const;

 private:
  struct Compiled {
    Route route;
    std::vector<std::string> segments;  // "{id}" kept as written
  };
  std::vector<Compiled> routes_;
};

// The frame's own plain-text answers, which carry no agent error body.
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";
inline constexpr std::string_view kMethodNotAllowedBody = "Method Not Allowed\n";
inline constexpr std::string_view kTooLargeBody = "413 Request Entity Too Large\n";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

}  // namespace ostrel::server
