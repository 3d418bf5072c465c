// Token checks, the scope rule and JSON answers for every handler.
#include "server/server.h"

#include <algorithm>

#include "auth/auth.h"
#include "server/router.h"

namespace ostrel::server {

namespace {

// Written through its fields() tuple as {"result": ...}; respond uses it for successes.
struct ResultBody {
  std::string result;
  static constexpr auto fields() { return std::tuple{base::json::field("result", &ResultBody::result)}; }
};

struct HealthBody {
  std::string status;
  static constexpr auto fields() { return std::tuple{base::json::field("status", &HealthBody::status)}; }
};

constexpr std::string_view kBearerPrefix = "Bearer ";
// Ids longer than this are rejected outright, even if otherwise well formed.
constexpr size_t kMaxWorkspaceIdLength = 128;

}  // namespace

// The header is set before the write, and a line feed ends the body; taking json by value lets it
// be moved into the write.
void write_json_text(ResponseWriter& w, int status, std::string json) {
  w.headers().set("Content-Type", "application/json");
  json.push_back('\n');
  w.write(status, std::move(json));
}

void write_error(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  write_json(w, status, protocol::ErrorResponse{{std::string(code), std::string(message)}});
}

// On success the pointer refers into req's body and lives as long as req. nullptr means a response
// (413 plain text for an oversized body, 400 JSON otherwise) has already been written, and the
// caller must just return.
const std::string* read_body(Request& req, ResponseWriter& w) {
  const auto& body = req.body();
  if (body) return &*body;
  if (body.error().is(body_too_large_error())) {
    w.headers().set("Content-Type", std::string(kPlainTextType));
    w.headers().set("X-Content-Type-Options", "nosniff");
    w.write(413, std::string(kTooLargeBody));
  } else {
    write_error(w, 400, kCodeInvalidRequest, kMsgMalformedBody);
  }
  return nullptr;
}

void respond(ResponseWriter& w, const base::Result<std::string>& result) {
  if (!result) {
    write_error(w, 500, kCodeInternal, result.error().message());
    return;
  }
  write_json(w, 200, ResultBody{*result});
}

// Only ASCII letters, digits, '-' and '_', 1 to 128 characters: "ws-1" passes, while "ws.1" and ""
// fail.
bool valid_workspace_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxWorkspaceIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool require_workspace(const Request& req, ResponseWriter& w, std::string_view id) {
  // Missing claims, a malformed id and an id from another workspace all get the same 401.
  if (req.claims && valid_workspace_id(id) && req.claims->workspace_id == id) return true;
  write_error(w, 401, kCodeUnauthorized, kMsgWorkspaceScope);
  return false;
}

std::string bearer(const Request& req) {
  auto h = req.headers.get("Authorization");
  // The prefix is matched case-sensitively, and a header that is just "Bearer " gives an empty
  // token, as does a missing header.
  if (!h || h->size() <= kBearerPrefix.size() || !h->starts_with(kBearerPrefix)) return {};
  return std::string(h->substr(kBearerPrefix.size()));
}

base::Result<protocol::OstrelTokenClaims> query_claims(const HandlerContext& s, const Request& req) {
  auto claims = auth::verify(req.query_value("token"), s.secret);
  if (!claims) return claims;
  // Even a token that verifies is refused when its workspace id fails the id rules.
  if (!valid_workspace_id(claims->workspace_id)) return base::fail(auth::malformed_token_error());
  return claims;
}

namespace {

bool verify_bearer(const HandlerContext& s, Request& req, ResponseWriter& w) {
  auto claims = auth::verify(bearer(req), s.secret);
  if (!claims) {
    write_error(w, 401, kCodeUnauthorized, kMsgInvalidToken);
    return false;
  }
  // Claims are stored only on success; handlers reached through authed or check_bearer can rely on
  // req.claims being set.
  req.claims = std::move(*claims);
  return true;
}

}  // namespace

Handler authed(Handler h) {
  return [h = std::move(h)](const HandlerContext& s, Request& req, ResponseWriter& w) {
    if (verify_bearer(s, req, w)) h(s, req, w);
  };
}

// The scope is checked only when the route has an "id" path parameter; other routes accept any
// valid token.
bool check_bearer(const HandlerContext& s, Request& req, ResponseWriter& w) {
  if (!verify_bearer(s, req, w)) return false;
  bool has_id = std::any_of(req.path_params.begin(), req.path_params.end(),
                            [](const auto& p) { return p.first == "id"; });
  return !has_id || require_workspace(req, w, req.path_value("id"));
}

bool check_bearer_and_body(const HandlerContext& s, Request& req, ResponseWriter& w) {
  if (!check_bearer(s, req, w)) return false;
  // no_body marks a request whose body is missing or unusable, which gets the same 400 as a
  // malformed body.
  if (!req.no_body) return true;
  write_error(w, 400, kCodeInvalidRequest, kMsgMalformedBody);
  return false;
}

// Unlike check_bearer, this makes no workspace scope check; callers must call require_workspace
// themselves.
bool check_query_token(const HandlerContext& s, Request& req, ResponseWriter& w) {
  auto claims = query_claims(s, req);
  if (!claims) {
    write_error(w, 401, kCodeUnauthorized, kMsgInvalidToken);
    return false;
  }
  req.claims = std::move(*claims);
  return true;
}

// No token check here: any caller gets {"status":"ok"}.
void health(const HandlerContext&, Request&, ResponseWriter& w) { write_json(w, 200, HealthBody{"ok"}); }

}  // namespace ostrel::server
