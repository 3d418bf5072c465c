// The agent's HTTP API frame: the HandlerContext record shared by every handler, the
// token checks and scope rule, and the JSON helpers that read bodies and
// write answers and errors.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "protocol/protocol.h"
#include "server/http.h"
#include "server/stream_settings.h"

namespace ostrel::workspace {
class Service;
}
namespace ostrel::ptyx {
class Broker;
}

namespace ostrel::server {

// One per process, built at start and never changed afterwards.
struct HandlerContext {
  std::string secret;  // key of the access tokens; also masked in terminal output
  workspace::Service* service = nullptr;
  ptyx::Broker* broker = nullptr;
  StreamSettings streams;
};

using Handler = std::function<void(const HandlerContext&, Request&, ResponseWriter&)>;

// Error codes of the agent error body, each always with the same status.
inline constexpr std::string_view kCodeUnauthorized = "UNAUTHORIZED";        // 401
inline constexpr std::string_view kCodeInvalidRequest = "INVALID_REQUEST";  // 400
inline constexpr std::string_view kCodeNotFound = "NOT_FOUND";              // 404
inline constexpr std::string_view kCodeInternal = "INTERNAL";               // 500

inline constexpr std::string_view kMsgInvalidToken = "invalid Ostrel token";
inline constexpr std::string_view kMsgWorkspaceScope = "Ostrel token does not authorize this workspace";
inline constexpr std::string_view kMsgListingScope = "Ostrel token does not authorize listing workspaces";
inline constexpr std::string_view kMsgMalformedBody = "malformed JSON body";

// Sets "Content-Type: application/json" and answers `status` with `json`
// followed by a line feed.
void write_json_text(ResponseWriter& w, int status, std::string json);

template <class T>
void write_json(ResponseWriter& w, int status, const T& value) {
  write_json_text(w, status, base::json::to_json(value));
}

// write_json of an ErrorResponse.
void write_error(ResponseWriter& w, int status, std::string_view code, std::string_view message);

// With an error: 500 "INTERNAL" with its message; else 200 {"result": text}.
void respond(ResponseWriter& w, const base::Result<std::string>& result);

// The request's body, or nullptr once it has answered: a plain-text 413
// when the body is longer than the route allows, 400 "malformed JSON body"
// when it could not be read (the client went away or stalled).
const std::string* read_body(Request& req, ResponseWriter& w);

// Reads the body's first JSON value into `out`. On failure (an empty body
// too) answers 400 "malformed JSON body" and returns false: the handler stops.
// The body is read here, so call it after the route's token and scope checks.
template <class T>
bool decode(Request& req, ResponseWriter& w, T& out) {
  const std::string* body = read_body(req, w);
  if (!body) return false;
  auto r = base::json::from_json<T>(*body, base::json::Extent::kFirstValue);
  if (!r) {
    write_error(w, 400, kCodeInvalidRequest, kMsgMalformedBody);
    return false;
  }
  out = std::move(*r);
  return true;
}

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_".
bool valid_workspace_id(std::string_view id);

// Passes when the request carries claims for exactly `id` and `id` is valid;
// otherwise answers 401 and returns false: the handler stops.
bool require_workspace(const Request& req, ResponseWriter& w, std::string_view id);

// The first "Authorization" header after the exact prefix "Bearer ", or "".
std::string bearer(const Request& req);

// The query parameter "token", verified, whose workspace must be a valid
// workspace id ("malformed token" otherwise).
base::Result<protocol::OstrelTokenClaims> query_claims(const HandlerContext& s, const Request& req);

// Wraps a handler: verifies the Bearer token, answers 401 "invalid Ostrel
// token" on any failure, else attaches the claims and calls `h`.
Handler authed(Handler h);

// Route checks (run on the I/O thread). check_bearer verifies the Bearer
// token as `authed` does and, on a route with an "{id}", that the claims
// are for that workspace. check_query_token verifies the query token as
// query_claims does; the claims are then on the request.
// check_bearer_and_body is check_bearer for a route whose handler decodes a
// JSON body: a request without one gets decode's answer (400 "malformed
// JSON body") here, after the token and scope checks, so the refusal needs
// no worker.
bool check_bearer(const HandlerContext& s, Request& req, ResponseWriter& w);
bool check_bearer_and_body(const HandlerContext& s, Request& req, ResponseWriter& w);
bool check_query_token(const HandlerContext& s, Request& req, ResponseWriter& w);

// 200 {"status":"ok"}.
void health(const HandlerContext& s, Request& req, ResponseWriter& w);

}  // namespace ostrel::server
