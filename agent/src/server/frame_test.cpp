// The HTTP frame as clients see it: the route table, the router's own
// answers, token checks and scope rules, body reading, keep-alive, and the
// request context ending with the client. A real listener on 127.0.0.1:0.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <latch>
#include <thread>

#include "server/test_server.h"
#include "tests/support/http_connection.h"
#include "tests/support/support.h"

namespace ostrel::server {
namespace {

using namespace harness;
using testsupport::HttpConnection;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Code and message are inserted without escaping, so only fixed texts without quotes or
// backslashes belong here. For example, ("A","b") gives {"error":{"code":"A","message":"b"}}
// followed by a newline.
std::string error_body(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) + "\"}}\n";
}

// These expected bodies are compared byte for byte with the server's answers.
const std::string kInvalidToken = error_body("UNAUTHORIZED", "invalid Ostrel token");
const std::string kWorkspaceScope = error_body("UNAUTHORIZED", "Ostrel token does not authorize this workspace");
const std::string kMalformed = error_body("INVALID_REQUEST", "malformed JSON body");
// How long a client waits on a silent socket when megabytes go through a
// sanitized server on a loaded machine.
constexpr std::chrono::seconds kBigBodyPatience{120};

TEST(Router, AnswersOfTheRouterItself) {
  TestServer server;
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
    std::string allow;
  };
  // A 405 lists the allowed methods in Allow, and GET routes also allow HEAD. Methods are matched
  // case-sensitively, so "get" gets 405. A trailing slash, a doubled slash or an empty segment
  // never matches a pattern and gets 404.
  const Case cases[] = {
      {"GET", "/health", 200, "{\"status\":\"ok\"}\n", ""},
      {"GET", "/health?x=1", 200, "{\"status\":\"ok\"}\n", ""},
      {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/workspaces", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/workspaces/ws1/start", 405, "Method Not Allowed\n", "POST"},
      {"POST", "/workspaces/ws1/summary", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"get", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/nope", 404, "404 page not found\n", ""},
      {"GET", "/health/", 404, "404 page not found\n", ""},
      {"GET", "//health", 404, "404 page not found\n", ""},
      {"GET", "/workspaces/", 404, "404 page not found\n", ""},
      {"POST", "/workspaces//start", 404, "404 page not found\n", ""},
      {"POST", "/workspaces/ws1/start/", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
  };
  // All cases share one connection, so none of the router's own 404 or 405 answers may end it.
  HttpConnection conn(server.address());
  for (const auto& c : cases) {
    auto r = conn.request(c.method, c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(r->header("Allow"), c.allow) << c.method << " " << c.target;
    // Only the refusals are plain text; the 200 from /health is JSON.
    if (c.status != 200) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, HeadIsServedByGetWithoutBody) {
  TestServer server;
  HttpConnection conn(server.address());
  auto r = conn.request("HEAD", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // 16 is the length of {"status":"ok"} plus its newline, the body a GET would carry.
  EXPECT_EQ(r->header("Content-Length"), "16");
  EXPECT_EQ(r->body, "");
  // The connection is still in step: no body bytes were left behind.
  auto next = conn.request("GET", "/health");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "{\"status\":\"ok\"}\n");
}

// Routes shaped like the agent's, with its route checks, whose handlers
// apply the frame's checks in the order the real handlers do and then answer
// "reached", so that the frame is tested without a workspace service behind
// it.
std::vector<Route> probe_routes() {
  // write_json_text adds the newline seen in kReached.
  auto reached = [](ResponseWriter& w) { write_json_text(w, 200, "\"reached\""); };
  auto id_route = [reached](const HandlerContext&, Request& req, ResponseWriter& w) {
    if (!require_workspace(req, w, req.path_value("id"))) return;
    reached(w);
  };
  // Scope is checked before the body is decoded, so a token for another workspace is refused
  // without reading any body.
  auto id_then_body = [reached](const HandlerContext&, Request& req, ResponseWriter& w) {
    if (!require_workspace(req, w, req.path_value("id"))) return;
    protocol::ArchiveWorkspaceRequest body;
    if (!decode(req, w, body)) return;
    reached(w);
  };
  // The workspace id comes from the body here, so the body must be decoded before scope. A
  // malformed body therefore gets 400 even with another workspace's token.
  auto body_then_scope = [reached](const HandlerContext&, Request& req, ResponseWriter& w) {
    protocol::CreateWorkspaceRequest body;
    if (!decode(req, w, body)) return;
    if (!require_workspace(req, w, body.workspace_id)) return;
    reached(w);
  };
  auto stream = [reached](const HandlerContext& s, Request& req, ResponseWriter& w) {
    // query_claims takes the token from the query string, not the Authorization header.
    if (!query_claims(s, req)) {
      write_error(w, 401, kCodeUnauthorized, kMsgInvalidToken);
      return;
    }
    reached(w);
  };
  // Fields after the handler are the I/O-thread flag, the body limit and the check that runs
  // before the handler. Archive gets its check through authed instead.
  return {
      {"POST", "/workspaces", body_then_scope, false, kBodyLimit, check_bearer_and_body},
      {"POST", "/workspaces/{id}/start", id_route, false, kBodyLimit, check_bearer},
      {"POST", "/workspaces/{id}/message", id_then_body, false, kMessageBodyLimit, check_bearer_and_body},
      {"POST", "/workspaces/{id}/archive", authed(id_then_body)},
      {"GET", "/pty", stream, false, kBodyLimit, check_query_token},
      {"GET", "/workspaces/{id}/summary", id_route, false, kBodyLimit, check_bearer},
  };
}

const std::string kReached = "\"reached\"\n";

// The HEAD answer must carry the Content-Length its GET would have, which is 10 for kReached.
TEST(Router, HeadOnATokenCheckedRoute) {
  TestServer server(probe_routes());
  HttpConnection conn(server.address());
  auto h = conn.request("HEAD", "/workspaces/ws1/summary", bearer_of(token_for("ws1")));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(h->header("Content-Length"), std::to_string(kReached.size()));
  // The same connection without a token gets 401, so a token is not remembered across requests.
  auto next = conn.request("HEAD", "/workspaces/ws1/summary");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 401);
}

TEST(Tokens, BearerAndScopeRules) {
  TestServer server(probe_routes());
  const std::string ws1 = token_for("ws1");
  // 129 characters is one past the longest valid id. Its substr(1) gives exactly 128.
  const std::string long_id(129, 'a');
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    Fields headers;
    std::string body;
    int status;
    std::string want;
  };
  // As these cases hold, "Bearer" is case-sensitive and takes exactly one space, only the first
  // Authorization header counts, and the header name matches in any case. The workspace id must
  // match exactly. The listing token "*" opens no id route, only the first JSON value is decoded,
  // and JSON keys match in any case. Stream routes read only the first token query value, after
  // percent-decoding.
  const Case cases[] = {
      {"no header", "POST", "/workspaces/ws1/start", {}, "", 401, kInvalidToken},
      {"small b", "POST", "/workspaces/ws1/start", {{"Authorization", "bearer " + ws1}}, "", 401, kInvalidToken},
      {"word alone", "POST", "/workspaces/ws1/start", {{"Authorization", "Bearer"}}, "", 401, kInvalidToken},
      {"prefix alone", "POST", "/workspaces/ws1/start", {{"Authorization", "Bearer "}}, "", 401, kInvalidToken},
      {"two blanks", "POST", "/workspaces/ws1/start", {{"Authorization", "Bearer  " + ws1}}, "", 401, kInvalidToken},
      {"first header counts", "POST", "/workspaces/ws1/start",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer " + ws1}}, "", 401, kInvalidToken},
      {"expired", "POST", "/workspaces/ws1/start", bearer_of(token_for("ws1", -5)), "", 401, kInvalidToken},
      {"other secret", "POST", "/workspaces/ws1/start", bearer_of(token_for("ws1", 300, "other")), "", 401, kInvalidToken},
      {"header name in other case", "POST", "/workspaces/ws1/start", {{"authorization", "Bearer " + ws1}}, "", 200, kReached},
      {"own workspace", "POST", "/workspaces/ws1/start", bearer_of(ws1), "", 200, kReached},
      {"other workspace", "POST", "/workspaces/ws2/start", bearer_of(ws1), "", 401, kWorkspaceScope},
      {"id differs in case", "POST", "/workspaces/WS1/start", bearer_of(ws1), "", 401, kWorkspaceScope},
      {"listing token on an id route", "POST", "/workspaces/ws1/start", bearer_of(token_for("*")), "", 401, kWorkspaceScope},
      {"129-character id", "POST", "/workspaces/" + long_id + "/start", bearer_of(token_for(long_id)), "", 401, kWorkspaceScope},
      {"128-character id", "POST", "/workspaces/" + long_id.substr(1) + "/start", bearer_of(token_for(long_id.substr(1))), "", 200, kReached},
      {"encoded id that is not valid", "GET", "/workspaces/a%2Fb/summary", bearer_of(token_for("a/b")), "", 401, kWorkspaceScope},
      {"scope before body", "POST", "/workspaces/ws2/message", bearer_of(ws1), "", 401, kWorkspaceScope},
      {"token before body", "POST", "/workspaces/ws1/message", {}, "", 401, kInvalidToken},
      {"empty body", "POST", "/workspaces/ws1/message", bearer_of(ws1), "", 400, kMalformed},
      {"body that is not JSON", "POST", "/workspaces/ws1/message", bearer_of(ws1), "nope", 400, kMalformed},
      {"body with a wrong type", "POST", "/workspaces/ws1/message", bearer_of(ws1), R"({"archivedAt":1})", 400, kMalformed},
      {"first value of the body only", "POST", "/workspaces/ws1/message", bearer_of(ws1), R"({"archivedAt":"x"} {)", 200, kReached},
      {"create with listing token", "POST", "/workspaces", bearer_of(token_for("*")), R"({"workspaceId":"*"})", 401, kWorkspaceScope},
      {"create for another workspace", "POST", "/workspaces", bearer_of(ws1), R"({"workspaceId":"ws2","branch":"b"})", 401, kWorkspaceScope},
      {"create without workspaceId", "POST", "/workspaces", bearer_of(ws1), R"({"branch":"b"})", 401, kWorkspaceScope},
      {"create body read before scope", "POST", "/workspaces", bearer_of(token_for("ws2")), "{", 400, kMalformed},
      {"create, key in other case", "POST", "/workspaces", bearer_of(ws1), R"({"WORKSPACEID":"ws1"})", 200, kReached},
      {"stream without token", "GET", "/pty", {}, "", 401, kInvalidToken},
      {"stream with listing token", "GET", "/pty?token=" + token_for("*"), {}, "", 401, kInvalidToken},
      {"stream with expired token", "GET", "/pty?token=" + token_for("ws1", -5), {}, "", 401, kInvalidToken},
      {"stream with a 129-character id", "GET", "/pty?token=" + token_for(long_id), {}, "", 401, kInvalidToken},
      {"stream ignores the Bearer header", "GET", "/pty", bearer_of(ws1), "", 401, kInvalidToken},
      {"stream with a workspace token", "GET", "/pty?token=" + ws1, {}, "", 200, kReached},
      {"stream, first token counts", "GET", "/pty?token=x&token=" + ws1, {}, "", 401, kInvalidToken},
      {"stream, an unreadable pair is dropped", "GET", "/pty?a=%zz&token=" + ws1 + "&b=%", {}, "", 200, kReached},
      {"stream, token percent-encoded", "GET", "/pty?token=" + [&] {
         // Each dot of the token is replaced by %2E. The token must still be accepted, which shows
         // query values are decoded before the check.
         std::string out;
         for (char c : ws1) out += c == '.' ? std::string("%2E") : std::string(1, c);
         return out;
       }(), {}, "", 200, kReached},
  };
  HttpConnection conn(server.address());
  for (const auto& c : cases) {
    // One connection carries every case, so 400 and 401 answers must not end it.
    auto r = conn.request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.want) << c.name;
    EXPECT_EQ(r->header("Content-Type"), "application/json") << c.name;
  }
}

// A check that refuses answers on the I/O thread (the one that runs an
// I/O-thread route), and the handler behind it never runs.
TEST(Frame, RefusedCheckIsAnsweredOnTheIoThread) {
  // pass_only captures nothing, so the thread id it records needs static storage for the lambda to
  // reach it.
  static std::thread::id check_thread;  // set before the answer is written
  std::thread::id io_thread;
  std::atomic<int> handled{0};
  auto note_io = [&](const HandlerContext&, Request&, ResponseWriter& w) {
    io_thread = std::this_thread::get_id();
    w.write(200, "");
  };
  auto handler = [&](const HandlerContext&, Request&, ResponseWriter& w) {
    handled++;
    w.write(200, "");
  };
  RequestCheck pass_only = [](const HandlerContext&, Request& req, ResponseWriter& w) {
    check_thread = std::this_thread::get_id();
    // "?pass" has no value, but query_first still finds the key, and presence is enough here.
    if (req.query_first("pass")) return true;
    w.write(403, "no\n");
    return false;
  };
  // /io runs on an I/O thread. /checked is not an I/O-thread route but has pass_only as its check.
  TestServer server({{"GET", "/io", note_io, true}, {"GET", "/checked", handler, false, kBodyLimit, pass_only}});
  HttpConnection conn(server.address());
  ASSERT_EQ(conn.request("GET", "/io").value().status, 200);
  auto refused = conn.request("GET", "/checked");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "no\n");
  EXPECT_EQ(handled, 0);
  // Both requests share one connection, so a match means the check ran on that connection's I/O
  // thread.
  EXPECT_EQ(check_thread, io_thread);
  auto passed = conn.request("GET", "/checked?pass");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);
  EXPECT_EQ(handled, 1);
}

// A route that needs a body refuses a request whose head says it has none
// before its handler runs; one whose body turns out empty only when read
// (chunked) gets the same answer from the handler.
TEST(Frame, MissingBodyIsRefusedBeforeTheHandler) {
  std::atomic<int> handled{0};
  auto handler = [&](const HandlerContext&, Request& req, ResponseWriter& w) {
    handled++;
    protocol::CreateWorkspaceRequest body;
    if (!decode(req, w, body)) return;
    write_json_text(w, 200, "\"reached\"");
  };
  TestServer server({{"POST", "/things/{id}", handler, false, kBodyLimit, check_bearer_and_body}});
  const std::string auth = "Authorization: Bearer " + token_for("ws1") + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;
    int handled;
  };
  // A missing or zero Content-Length is refused before the handler runs, but only after the token
  // and scope checks, which answer 401 first. A chunked body looks present in the head, so the
  // handler runs and its decode gives the 400.
  const Case cases[] = {
      {"no Content-Length", "POST /things/ws1 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 400, kMalformed, 0},
      {"Content-Length 0", "POST /things/ws1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + auth + "\r\n", 400,
       kMalformed, 0},
      {"scope first", "POST /things/ws2 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 401, kWorkspaceScope, 0},
      {"token first", "POST /things/ws1 HTTP/1.1\r\nHost: x\r\n\r\n", 401, kInvalidToken, 0},
      {"empty chunked body", "POST /things/ws1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + auth +
       "\r\n0\r\n\r\n", 400, kMalformed, 1},
      {"a body", "POST /things/ws1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n" + auth + "\r\n{}", 200,
       kReached, 1},
  };
  HttpConnection conn(server.address());
  for (const auto& c : cases) {
    // handled is shared by all cases on the connection, so it is reset before each one.
    handled = 0;
    ASSERT_TRUE(conn.send_raw(c.request)) << c.name;
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(handled, c.handled) << c.name;
  }
}

TEST(Frame, ValidWorkspaceId) {
  struct Case {
    std::string id;
    bool ok;
  };
  // Valid ids run from 1 to 128 characters of ASCII letters, digits, '-' and '_'. Spaces, dots,
  // slashes, "*" and non-ASCII bytes fail.
  const Case cases[] = {{"a", true},           {"A-z_09", true},      {std::string(128, 'x'), true},
                        {"", false},           {"*", false},          {std::string(129, 'x'), false},
                        {"a b", false},        {"a.b", false},        {"\xc3\xa9", false},
                        {"a/b", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_workspace_id(c.id), c.ok) << c.id;
}

TEST(Frame, PipelinedRequestsAnswerInOrder) {
  TestServer server(probe_routes());
  HttpConnection conn(server.address());
  std::string t = token_for("ws1");
  // Three requests go out in one write. The third, /pty without a token, must still be answered
  // after the first two, in order.
  ASSERT_TRUE(conn.send_raw("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
                            "POST /workspaces/ws1/start HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + t +
                            "\r\n\r\nGET /pty HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = conn.read_response();
  auto b = conn.read_response();
  auto c = conn.read_response();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(c->status, 401);
}

// Connections are dealt out to the I/O threads' contexts; every one of them
// answers routes of both kinds, and going away closes the idle ones.
TEST(Frame, SeveralIoThreadsServeEveryConnection) {
  // Seven connections over three I/O threads means at least one thread serves several connections.
  auto server = std::make_unique<TestServer>(routes(), HttpServerOptions{.io_threads = 3});
  std::string t = token_for("w1");
  std::vector<std::unique_ptr<HttpConnection>> conns;
  for (int i = 0; i < 7; i++) conns.push_back(std::make_unique<HttpConnection>(server->address()));
  for (int round = 0; round < 2; round++) {
    for (auto& conn : conns) {
      auto health = conn->request("GET", "/health");
      ASSERT_TRUE(health);
      EXPECT_EQ(health->status, 200);
      // No body is sent, so a request that passes the token check is refused with kMalformed for
      // the missing body.
      auto checked = conn->request("POST", "/workspaces/w1/message", bearer_of(t));
      ASSERT_TRUE(checked);
      EXPECT_EQ(checked->status, 400);
      EXPECT_EQ(checked->body, kMalformed);
    }
  }
  // Destroying the server must close each connection, even though all of them are idle.
  server.reset();
  for (auto& conn : conns) EXPECT_TRUE(conn->closed_by_peer());
}

TEST(Frame, ConnectionCloseIsHonoured) {
  TestServer server(probe_routes());
  HttpConnection conn(server.address());
  // Connection: close is honoured even on a refused request.
  auto r = conn.request("POST", "/workspaces/ws1/start", {{"Connection", "close"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(conn.closed_by_peer());
}

TEST(Frame, LargeBodiesAreReadWhole) {
  TestServer server(probe_routes());
  // Past the HTTP library's default limit of 8 MiB.
  std::string body = "{\"archivedAt\":\"" + std::string(9 << 20, 'x') + "\"}";
  HttpConnection conn(server.address(), kBigBodyPatience);
  auto r = conn.request("POST", "/workspaces/ws1/message", bearer_of(token_for("ws1")), body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kReached);
}

TEST(Frame, MalformedRequestGetsPlainBadRequest) {
  TestServer server;
  HttpConnection conn(server.address());
  // "Host x" lacks its colon, so the head cannot be parsed.
  ASSERT_TRUE(conn.send_raw("GET /health HTTP/1.1\r\nHost x\r\n\r\n"));
  auto r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// ---- behaviour seen by handlers ----------------------------------------------

TEST(Frame, RequestContextEndsWhenTheClientGoesAway) {
  // The latch makes the client close only once the handler is running and waiting.
  std::atomic<int> outcome{0};  // 1: ended, 2: timed out
  std::latch started(1);
  auto wait_for_end = [&](const HandlerContext&, Request& req, ResponseWriter& w) {
    started.count_down();
    // The close ends the request context, so wait_for returns true long before its 10 seconds.
    outcome = req.ctx->wait_for(std::chrono::seconds(10)) ? 1 : 2;
    w.write(200, "late\n");
  };
  TestServer server({{"GET", "/wait", wait_for_end}});
  {
    HttpConnection conn(server.address());
    ASSERT_TRUE(conn.send_raw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    started.wait();
  }
  ASSERT_TRUE(testsupport::poll_until([&] { return outcome != 0; }));
  EXPECT_EQ(outcome, 1);
}

TEST(Frame, RequestDataReachesTheHandler) {
  Request seen;
  auto record = [&](const HandlerContext&, Request& req, ResponseWriter& w) {
    EXPECT_TRUE(req.body());
    // The Request is copied for the checks after the answer. Its context is reached through a
    // pointer, so the copy still sees the context end once the handler returns.
    seen = req;
    EXPECT_FALSE(req.ctx->done());
    w.headers().set("X-Extra", "1");
    w.write(201, "made\n");
    // Only the first write is sent; the second one must not change the 201.
    w.write(500, "ignored\n");
  };
  TestServer server({{"POST", "/things/{id}/do", record}});
  HttpConnection conn(server.address());
  auto r = conn.request("POST", "/things/a%20b/do?q=1%2B2&q=3&plus=a+b&empty&x=%E2%82%AC",
                        {{"X-Mixed-Case", "v1"}, {"x-mixed-case", "v2"}}, "payload");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made\n");
  EXPECT_EQ(r->header("X-Extra"), "1");
  EXPECT_EQ(seen.method, "POST");
  // "a%20b" decodes to "a b" before it is bound to {id}.
  EXPECT_EQ(seen.path_value("id"), "a b");
  // Of the two q values, the first counts; %2B decodes to a literal plus.
  EXPECT_EQ(seen.query_value("q"), "1+2");
  EXPECT_EQ(seen.query_value("plus"), "a b");
  EXPECT_EQ(seen.query_value("x"), "\xe2\x82\xac");
  EXPECT_TRUE(seen.query_first("empty").has_value());
  EXPECT_FALSE(seen.query_first("missing").has_value());
  // Header names match in any case, and of the two values the first one sent wins.
  EXPECT_EQ(seen.headers.get("X-MIXED-CASE").value_or(""), "v1");
  EXPECT_EQ(seen.body().value_or(""), "payload");
  EXPECT_TRUE(seen.ctx->done());  // ended once the handler returned
}

// An answer larger than the socket takes at once is finished asynchronously,
// and a head that arrives in pieces is read on: both leave the connection
// in step for the next request.
TEST(Frame, AnswersAndHeadsInPiecesArriveWhole) {
  std::string big(16 << 20, 'x');
  // Every 4096th byte gets a letter that cycles through the alphabet, for example i=4096*27 gives
  // 'b'. A misplaced or dropped piece would then make the comparison fail.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  auto large = [&](const HandlerContext&, Request&, ResponseWriter& w) { w.write(200, big); };
  TestServer server({{"GET", "/large", large}, {"GET", "/health", health, true}});
  HttpConnection conn(server.address(), kBigBodyPatience);
  ASSERT_TRUE(conn.send_raw("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Not reading for a moment lets the socket's buffers fill.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto r = conn.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == big);
  // The head arrives in two sends 50 ms apart, so the server must keep the partial head and read
  // on.
  ASSERT_TRUE(conn.send_raw("GET /hea"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(conn.send_raw("lth HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto h = conn.read_response();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "{\"status\":\"ok\"}\n");
}

TEST(Frame, BlockedHandlersNeverHoldUpOthers) {
  // Every request waits until all have arrived: a pool that did not grow
  // past its idle threads would never let them all in.
  constexpr int kClients = 12;
  std::latch all_in(kClients);
  // Each handler counts itself in and then polls for up to 500 rounds of 10 ms, about 5 seconds.
  // It answers 504 if not all twelve arrived in time.
  auto gather = [&](const HandlerContext&, Request&, ResponseWriter& w) {
    all_in.count_down();
    bool ok = all_in.try_wait();
    for (int i = 0; i < 500 && !ok; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ok = all_in.try_wait();
    }
    w.write(ok ? 200 : 504, "\n");
  };
  TestServer server({{"GET", "/gather", gather}});
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&] {
      HttpConnection conn(server.address());
      auto r = conn.request("GET", "/gather");
      if (r && r->status == 200) ok++;
    });
  }
  for (auto& t : clients) t.join();
  // Only when all twelve handlers ran at once does every client get 200.
  EXPECT_EQ(ok, kClients);
}

}  // namespace
}  // namespace ostrel::server
