// The frame against clients that send odd or oversized requests or stall:
// each gets a plain answer or is dropped, and the server goes on serving.
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "server/test_server.h"
#include "tests/support/http_connection.h"
#include "tests/support/support.h"

namespace ostrel::server {
namespace {

using namespace harness;
using namespace std::chrono_literals;
using testsupport::HttpConnection;
using Query = std::vector<std::pair<std::string, std::string>>;

// Short enough that a stalled client shows within moments.
HttpServerOptions short_deadlines() { return {.timeouts = {.read = 200ms, .idle = 300ms, .write = 200ms}}; }

// Everything the server sends until it closes the connection.
std::string read_until_close(HttpConnection& conn) {
  // Reads until recv reports an orderly close (0) or an error (negative), returning whatever
  // arrived before that. An HTTP/1.0 stream answer has neither a length nor chunks, so the close
  // is the only place it ends.
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Answers with the size of the body it read, after the token and scope checks.
void body_size(const HandlerContext&, Request& req, ResponseWriter& w) {
  // The scope check comes before read_body, so a refused token never causes a body to be read. The
  // BodyLimits tests rely on that order. When the check fails, the 401 reaches the client without
  // this handler writing anything.
  if (!require_workspace(req, w, req.path_value("id"))) return;
  // A null result means the body could not be read within the route's limit, and the answer has
  // already gone out. In the limit tests that answer is a plain "413 Request Entity Too Large".
  const std::string* body = read_body(req, w);
  if (!body) return;
  // A 16-byte body is answered as the text "16". The expected bodies show it arriving as "16\n".
  write_json_text(w, 200, std::to_string(body->size()));
}

// Route fields after the handler are the I/O-thread flag and the body limit, as in the marked call
// further down. Only /small has its own limit, 16 bytes. Archive keeps the default kBodyLimit, and
// health runs on the I/O thread.
std::vector<Route> body_routes() {
  return {
      {"POST", "/workspaces/{id}/archive", authed(body_size)},
      {"POST", "/small/{id}", authed(body_size), false, 16},
      {"GET", "/health", health, true},
  };
}

// Path segments are split first and decoded after, so %2F becomes a slash inside one segment
// rather than a separator. A query pair that fails to decode is dropped on its own. A bad escape
// or control byte in the path fails the whole target. The fragment is cut off, an absolute-form
// target keeps only its path, and "*" gives no segments.
TEST(ParseTarget, PathsAndQueries) {
  struct Case {
    std::string target;
    bool ok;
    std::vector<std::string> segments;
    Query query;
  };
  // First case traced: y=%zz is dropped. In z, '+' becomes a space and %2B a literal plus, giving
  // "a b+". In the path, '+' stays as it is. In "/p?&&=&a&%41=%42", the empty pieces between the
  // ampersands give nothing, "=" gives an empty key and value, and "a" gives an empty value.
  const Case cases[] = {
      {"/a%2Fb/c?x=1&y=%zz&z=a+b%2B#frag", true, {"a/b", "c"}, {{"x", "1"}, {"z", "a b+"}}},
      {"/health?#", true, {"health"}, {}},
      {"/health?#x=1", true, {"health"}, {}},
      {"/?#", true, {}, {}},
      {"/", true, {}, {}},
      {"/p?&&=&a&%41=%42", true, {"p"}, {{"", ""}, {"a", ""}, {"A", "B"}}},
      {"/p?a=%&b=%4&c=%4g&d=ok&%=1", true, {"p"}, {{"d", "ok"}}},
      {"/a+b/%20", true, {"a+b", " "}, {}},
      {"http://host:1/w/x?q=1", true, {"w", "x"}, {{"q", "1"}}},
      {"http://host", true, {}, {}},
      {"*", true, {}, {}},
      {"/a%", false, {}, {}},
      {"/a%zz?x=1", false, {}, {}},
      {"/a\x01", false, {}, {}},
  };
  for (const auto& c : cases) {
    Request req;
    ASSERT_EQ(parse_target(c.target, req), c.ok) << c.target;
    if (!c.ok) continue;
    // The raw target is kept unchanged, fragment included, while the segments and query hold the
    // decoded parts.
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.segments, c.segments) << c.target;
    EXPECT_EQ(req.query, c.query) << c.target;
  }
}

// A target with no matching route gets 404. Only a target that fails to parse, like the bad escape
// in /health/%zz, gets 400.
TEST(HostileInput, OddTargetsAreAnsweredNotFatal) {
  TestServer server;
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {{"/health?#", 200}, {"/?#", 404},      {"/health?#x", 200},
                        {"/health?", 200},  {"/health?&&", 200}, {"http://h/health?#", 200},
                        {"*", 404},         {"/health/%zz", 400}};
  for (const auto& c : cases) {
    // Each case gets a fresh connection, so an answer that ends its connection cannot spoil the
    // next case.
    HttpConnection conn(server.address());
    auto r = conn.request("GET", c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
  }
}

// Both sizes must get 431 followed by a close. A 60000-byte field afterwards still gets 200, so
// the refusal depends on the size of the field, not on the header being present.
TEST(HostileInput, OversizedHeaderIsAnswered431AndClosed) {
  TestServer server;
  // A field just past what the header parser can hold, and one far larger.
  for (size_t size : {size_t{65534}, size_t{1} << 20}) {
    HttpConnection conn(server.address());
    ASSERT_TRUE(conn.send_raw("GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n"));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->status, 431) << size;
    // After a 431 the server closes the connection instead of reading on through the rest of the
    // oversized head.
    EXPECT_TRUE(conn.closed_by_peer()) << size;
  }
  // A new connection after the refused ones also shows the server is still accepting.
  HttpConnection conn(server.address());
  auto r = conn.request("GET", "/health", {{"X-Big", std::string(60000, 'a')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HostileInput, AThrowingHandlerGets500AndTheServerGoesOn) {
  // An int is thrown rather than a std::exception, so the 500 answers show that any thrown type is
  // caught.
  auto throws = [](const HandlerContext&, Request&, ResponseWriter&) { throw 42; };
  TestServer server({{"GET", "/io", throws, /*on_io_thread=*/true}, {"GET", "/worker", throws}, {"GET", "/health", health}});
  // One connection carries all three requests, so the 500 answers also leave that connection
  // usable.
  HttpConnection conn(server.address());
  for (const char* target : {"/io", "/worker"}) {
    auto r = conn.request("GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500) << target;
  }
  auto r = conn.request("GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The client declares 200000000 body bytes and sends none. Reading them would hang, so the answer
// must come from the token check alone.
TEST(BodyLimits, NoBodyIsReadBeforeTheTokenAndScopeChecks) {
  TestServer server(body_routes());
  struct Case {
    const char* name;
    std::string auth;
    int status;
  };
  const Case cases[] = {{"no token", "", 401},
                        {"token of another workspace", "Authorization: Bearer " + token_for("ws2") + "\r\n", 401}};
  for (const auto& c : cases) {
    HttpConnection conn(server.address());
    // A declared body of 200 MB of which nothing is sent: the answer comes
    // at once, and the connection ends with it.
    ASSERT_TRUE(conn.send_raw("POST /workspaces/ws1/archive HTTP/1.1\r\nHost: x\r\n" + c.auth +
                              "Content-Length: 200000000\r\n\r\n"));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // The declared body is still unread on the socket, so the connection cannot carry another
    // request. The answer announces Connection: close and the server then ends it.
    EXPECT_EQ(r->header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.closed_by_peer()) << c.name;
  }
}

TEST(BodyLimits, EachRouteReadsWithinItsOwnLimit) {
  TestServer server(body_routes());
  const std::string auth = "Authorization: Bearer " + token_for("ws1") + "\r\n";
  // Builds chunked framing with a lowercase hex size line for each chunk, for example
  // "8\r\n12345678\r\n", ending with the zero-size chunk.
  auto chunked = [](std::vector<std::string> chunks) {
    std::string out = "Transfer-Encoding: chunked\r\n\r\n";
    for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string target;
    std::string framing_and_body;
    int status;
    std::string body;
  };
  // Content-Length 17 is refused from the header alone. The two chunked cases add up to 8+8=16,
  // which passes, and 8+9=17, which gets 413. The default-limit case declares kBodyLimit+1 bytes
  // and sends none, so it too is refused from the declaration.
  const Case cases[] = {
      {"at the limit", "/small/ws1", "Content-Length: 16\r\n\r\n" + std::string(16, 'x'), 200, "16\n"},
      {"declared past the limit", "/small/ws1", "Content-Length: 17\r\n\r\n" + std::string(17, 'x'), 413,
       "413 Request Entity Too Large\n"},
      {"chunked at the limit", "/small/ws1", chunked({"12345678", "12345678"}), 200, "16\n"},
      {"chunked past the limit", "/small/ws1", chunked({"12345678", "123456789"}), 413,
       "413 Request Entity Too Large\n"},
      {"past the default limit", "/workspaces/ws1/archive",
       "Content-Length: " + std::to_string(kBodyLimit + 1) + "\r\n\r\n", 413, "413 Request Entity Too Large\n"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(server.address());
    ASSERT_TRUE(conn.send_raw("POST " + c.target + " HTTP/1.1\r\nHost: x\r\n" + auth + c.framing_and_body));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST(Deadlines, StalledClientsAreDropped) {
  // With the short deadlines (read 200 ms, idle 300 ms, write 200 ms), each stall below ends
  // within a fraction of a second.
  TestServer server(body_routes(), short_deadlines());
  const std::string auth = "Authorization: Bearer " + token_for("ws1") + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
    int answers;  // complete answers before the stall
  };
  // "half a body" sends 4 of 16 declared bytes, so the handler's read never completes and no 200
  // comes back. The last case completes its 2-byte body and then stalls between requests.
  const Case cases[] = {
      {"nothing sent", "", 0},
      {"half a header", "GET /health HTTP/1.1\r\nHo", 0},
      {"idle after an answer", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"half a body", "POST /small/ws1 HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 16\r\n\r\nabcd", 0},
      {"idle after a handler read the body",
       "POST /small/ws1 HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 2\r\n\r\nab", 1},
  };
  for (const auto& c : cases) {
    HttpConnection conn(server.address());
    // The "nothing sent" case only connects and waits.
    if (!c.sent.empty()) {
      ASSERT_TRUE(conn.send_raw(c.sent)) << c.name;
    }
    // Only the complete answers counted in the case are read; after them the connection must be
    // closed by the server.
    for (int i = 0; i < c.answers; i++) {
      auto r = conn.read_response();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, 200) << c.name;
    }
    EXPECT_TRUE(conn.closed_by_peer()) << c.name;
  }
}

TEST(Deadlines, ASlowHandlerIsNotCutShort) {
  auto slow = [](const HandlerContext&, Request& req, ResponseWriter& w) {
    // Longer than every deadline of the connection.
    bool ended = req.ctx->wait_for(800ms);
    w.write(200, ended ? "ended\n" : "done\n");
  };
  TestServer server({{"GET", "/slow", slow}}, short_deadlines());
  HttpConnection conn(server.address());
  auto r = conn.request("GET", "/slow");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // "done" shows the full wait ran out with the request still alive.
  EXPECT_EQ(r->body, "done\n");
}

TEST(Deadlines, EventStreamClientThatStopsReadingIsDropped) {
  // Other outcomes: 2 means a send failed while the request had not ended, 3 means the stream
  // never started, and 4 means every block was sent.
  std::atomic<int> outcome{0};  // 1: a send failed and the request ended
  auto flood = [&](const HandlerContext&, Request& req, ResponseWriter& w) {
    auto stream = w.start_event_stream();
    // Returning the void store both records the outcome and leaves the handler.
    if (!stream) return outcome.store(3);
    // Each block is 65536 bytes plus 8 of framing. Sending 4096 of them is roughly 256 MiB, which
    // a client that reads nothing cannot take in.
    std::string block = "data: " + std::string(65536, 'x') + "\n\n";
    // Far more than the socket buffers hold.
    for (int i = 0; i < 4096; i++) {
      if (!(*stream)->send(block)) return outcome.store(req.ctx->done() ? 1 : 2);
    }
    outcome = 4;
  };
  TestServer server({{"GET", "/flood", flood}}, short_deadlines());
  HttpConnection conn(server.address());
  ASSERT_TRUE(conn.send_raw("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The handler runs on a server thread, so the test polls until that thread records an outcome.
  ASSERT_TRUE(testsupport::poll_until([&] { return outcome != 0; }));
  EXPECT_EQ(outcome, 1);
}

TEST(EventStreamFraming, HeadGetsHeadersOnlyAndHttp10GetsNoChunks) {
  std::atomic<int> head_outcome{0};  // 1: the send failed and the request ended
  auto stream = [&](const HandlerContext&, Request& req, ResponseWriter& w) {
    auto s = w.start_event_stream();
    if (!s) return;
    bool sent = (*s)->send("data: a\n\n").has_value();
    // && binds tighter than ?:, so 1 means the send failed and the request had ended; anything
    // else gives 2.
    if (req.method == "HEAD") head_outcome = !sent && req.ctx->done() ? 1 : 2;
  };
  TestServer server({{"GET", "/stream", stream}});
  {
    HttpConnection conn(server.address());
    auto r = conn.request("HEAD", "/stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
    EXPECT_TRUE(conn.closed_by_peer());  // and no byte of body before that
    ASSERT_TRUE(testsupport::poll_until([&] { return head_outcome != 0; }));
    // The HEAD answer carries no body, so the handler's send fails and its request ends.
    EXPECT_EQ(head_outcome, 1);
  }
  {
    HttpConnection conn(server.address());
    ASSERT_TRUE(conn.send_raw("GET /stream HTTP/1.0\r\n\r\n"));
    std::string all = read_until_close(conn);
    // In the HTTP/1.0 reply the first blank line ends the head. Everything after it is the raw
    // event data, with no chunk framing.
    size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    std::string head = all.substr(0, end);
    EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
    EXPECT_EQ(all.substr(end + 4), "data: a\n\n");
  }
  {
    HttpConnection conn(server.address());
    // An HTTP/1.1 GET gets the same event data wrapped in chunked framing.
    auto r = conn.request("GET", "/stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->body, "data: a\n\n");
  }
}

TEST(Descriptors, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit must be set to 512 below the hard one. With a hard limit of 512 or less the
  // test could not show a raise.
  if (before.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The result exposes error().message() on failure, and the assertion prints that message.
  auto raised = raise_descriptor_limit();
  rlimit after{};
  getrlimit(RLIMIT_NOFILE, &after);
  // The original limits are restored before any assertion, since a failed ASSERT returns at once
  // and would leave the process at 512 descriptors for later tests.
  setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

}  // namespace
}  // namespace ostrel::server
