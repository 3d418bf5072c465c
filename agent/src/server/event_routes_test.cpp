// "GET /events" and "GET /events-ws" against the real server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/event_stream.h"
#include "server/test_server.h"
#include "tests/support/net/stream_client.h"

namespace ostrel::server {
namespace {

using harness::TestServer;
using testsupport::SseClient;
using testsupport::WsClient;
using namespace std::chrono_literals;

// A 100 ms keepalive and a 10 ms transcript poll keep the waits in these tests short.
StreamSettings quick_streams() {
  StreamSettings s;
  s.keepalive = 100ms;
  s.transcript_poll = 10ms;
  return s;
}

// One newline-terminated transcript line of type "assistant", whose uuid is also used in its text
// as "t-<uuid>".
std::string rec(std::string_view uuid) {
  return fmt::format(
      R"({{"type":"assistant","uuid":"{}","timestamp":"2026-01-02T03:04:05Z",)"
      R"("message":{{"role":"assistant","model":"m","content":[{{"type":"text","text":"t-{}"}}]}}}})"
      "\n",
      uuid, uuid);
}

class EventRoutesTest : public ::testing::Test {
 protected:
  // Writes three records. After each one, the file's size is recorded in `ends_`; the stream uses
  // that byte offset as the event id of that record.
  void SetUp() override {
    path_ = server_.transcript("a");
    for (const char* u : {"r0", "r1", "r2"}) {
      append(rec(u));
      ends_.push_back(static_cast<int64_t>(std::filesystem::file_size(path_)));
    }
  }
  // Opened in append mode for each call, so records added during a test land after those the
  // stream has already read.
  void append(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << text;
  }
  // Adds workspace "a"'s token as a query parameter, then `extra`, for example "&lastEventId=123".
  std::string target(std::string_view route, std::string_view extra = "") const {
    return fmt::format("{}?token={}{}", route, TestServer::token("a"), extra);
  }

  TestServer server_{harness::TestServerOptions{.workspace = true, .streams = quick_streams()}};
  std::filesystem::path path_;
  std::vector<int64_t> ends_;  // the id of each record
};

// An id of -1 means no event was parsed: the stream ended, or the block was a keepalive or
// malformed.
struct Got {
  int64_t id = -1;
  nlohmann::json data;
  bool keepalive = false;
};

// Expects "id: N\ndata: JSON\n\n". For "id: 5\ndata: {}\n\n" (16 bytes), data_at is 5, the id is
// substr(4, 1) = "5", and the data is substr(12, 16 - 5 - 9 = 2) = "{}". The last two bytes
// dropped are the block's closing newlines.
Got parse_sse(const std::optional<std::string>& block) {
  Got g;
  if (!block) return g;
  if (*block == kSseKeepalive) {
    g.keepalive = true;
    return g;
  }
  size_t data_at = block->find("\ndata: ");
  EXPECT_TRUE(block->starts_with("id: ") && data_at != std::string::npos) << *block;
  if (data_at == std::string::npos) return g;
  g.id = std::stoll(block->substr(4, data_at - 4));
  g.data = nlohmann::json::parse(block->substr(data_at + 7, block->size() - data_at - 9));
  return g;
}

// A WebSocket frame is one JSON object ending in a newline, with the id as a string, e.g.
// {"id":"0","data":{...}}.
Got parse_ws(const base::Result<std::string>& frame) {
  Got g;
  if (!frame) return g;
  EXPECT_TRUE(frame->ends_with("\n"));
  auto j = nlohmann::json::parse(*frame);
  g.id = std::stoll(j["id"].get<std::string>());
  g.data = j["data"];
  return g;
}

// For each stream route, a missing token, a garbage token and the "*" token all get the JSON 401
// answer before any stream starts or any upgrade happens.
TEST_F(EventRoutesTest, TokenIsCheckedBeforeAnyStreamOrUpgrade) {
  const std::string star = TestServer::token("*");
  for (std::string route : {"/events", "/events-ws", "/pty"}) {
    for (const std::string& query : std::vector<std::string>{"", "?token=garbage", "?token=" + star}) {
      auto got = testsupport::http_get(server_.address(), route + query);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, 401) << route << query;
      EXPECT_EQ(got->header("Content-Type"), "application/json") << route << query;
      EXPECT_EQ(got->body,
                R"({"error":{"code":"UNAUTHORIZED","message":"invalid Ostrel token"}})"
                "\n")
          << route << query;
    }
  }
  // A real WebSocket handshake with a bad token fails too, and the failure mentions the 401
  // status.
  auto ws = WsClient::connect(server_.address(), "/events-ws?token=garbage");
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error().message(), ::testing::HasSubstr("401"));
}

TEST_F(EventRoutesTest, SseResumesFromHeaderThenQueryThenStart) {
  // An id 5 bytes into the second record, r1.
  const std::string in_line = std::to_string(ends_[0] + 5);
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string query;
    std::vector<int64_t> want_ids;  // before the first keepalive
  };
  // The header is used when it parses as a nonzero number; otherwise the query is used, and
  // otherwise the stream starts from the beginning. Zero, "abc" and an overflowing header all fall
  // through, and the query "%2B<n>" is read as "+<n>". An id inside r1 resumes at the next record,
  // r2, whose id is ends_[2]. An id at the end of the file yields nothing before the first
  // keepalive.
  const std::vector<Case> cases = {
      {"none", std::nullopt, "", {0, ends_[0], ends_[1], ends_[2]}},
      {"header wins", std::to_string(ends_[1]), "&lastEventId=" + std::to_string(ends_[0]), {ends_[2]}},
      {"zero header", "0", "&lastEventId=" + std::to_string(ends_[0]), {ends_[1], ends_[2]}},
      {"bad header, plus query", "abc", "&lastEventId=%2B" + std::to_string(ends_[0]), {ends_[1], ends_[2]}},
      {"overflow", "99999999999999999999", "&lastEventId=x", {0, ends_[0], ends_[1], ends_[2]}},
      {"inside a line", in_line, "", {ends_[2]}},
      {"end of file", std::to_string(ends_[2]), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Fields headers;
    if (c.header) headers.emplace_back("Last-Event-ID", *c.header);
    auto sse = SseClient::open(server_.address(), target("/events", c.query), headers);
    ASSERT_TRUE(sse) << sse.error().message();
    const auto& answer = (*sse)->answer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache, no-transform");
    EXPECT_EQ(answer.header("X-Accel-Buffering"), "no");
    std::vector<int64_t> ids;
    // At most ten blocks are read, stopping at the first keepalive or unparsable block, which
    // marks the end of the backlog.
    for (int i = 0; i < 10; i++) {
      Got g = parse_sse((*sse)->next_block());
      if (g.keepalive || g.id < 0) break;
      ids.push_back(g.id);
      // Event 0 is always the workspace's state; records follow with their byte offsets as ids.
      if (g.id == 0) {
        EXPECT_EQ(g.data, nlohmann::json::parse(R"({"t":"state","workspaceId":"a","state":"running"})"));
      } else {
        EXPECT_EQ(g.data["t"], "message");
      }
    }
    EXPECT_EQ(ids, c.want_ids);
  }
}

// Resumed at end of file, the first block is a keepalive. The appended record then arrives with
// the new file size as its id.
TEST_F(EventRoutesTest, SseAtEndOfFileWaitsForTheNextRecord) {
  auto sse = SseClient::open(server_.address(), target("/events"),
                             {{"Last-Event-ID", std::to_string(ends_[2])}});
  ASSERT_TRUE(sse);
  EXPECT_TRUE(parse_sse((*sse)->next_block()).keepalive);
  append(rec("r3"));
  Got g;
  do {
    g = parse_sse((*sse)->next_block());
  } while (g.keepalive);
  EXPECT_EQ(g.id, static_cast<int64_t>(std::filesystem::file_size(path_)));
  EXPECT_EQ(g.data["uuid"], "r3");
}

// Connecting with the Last-Event-ID header set to ends_[1] still yields state, r0, r1, r2: the
// WebSocket route does not read that header.
TEST_F(EventRoutesTest, WebSocketReadsOnlyTheQueryAndFramesEachEvent) {
  // The header is ignored: the stream starts with the state frame.
  auto ws = WsClient::connect(server_.address(), target("/events-ws"),
                              {.headers = {{"Last-Event-ID", std::to_string(ends_[1])}}});
  ASSERT_TRUE(ws) << ws.error().message();
  auto first = (*ws)->read();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(R"({"id":"0","data":{"t":"state")")) << *first;
  std::vector<int64_t> ids = {parse_ws(first).id};
  for (int i = 0; i < 3; i++) ids.push_back(parse_ws((*ws)->read()).id);
  EXPECT_THAT(ids, ::testing::ElementsAre(0, ends_[0], ends_[1], ends_[2]));

  // Resuming from ends_[0] through the query starts at r1, whose id is ends_[1].
  auto resumed = WsClient::connect(server_.address(),
                                   target("/events-ws", "&lastEventId=" + std::to_string(ends_[0])));
  ASSERT_TRUE(resumed);
  Got g = parse_ws((*resumed)->read());
  EXPECT_EQ(g.id, ends_[1]);
  EXPECT_EQ(g.data["uuid"], "r1");
}

TEST(EventWsDeadlineTest, ClientThatAnswersNoPingIsDroppedAfterTheReadDeadline) {
  StreamSettings s = quick_streams();
  // Far longer than the keepalive: a client that answers must survive a
  // loaded machine that schedules its pong late (with 300 ms it did not).
  s.ws_read_deadline = 2s;
  TestServer server(harness::TestServerOptions{.workspace = true, .streams = s});
  const std::string target = "/events-ws?token=" + TestServer::token("a");
  // With reads off, this client neither reads nor answers pings.
  auto silent = WsClient::connect(server.address(), target, {.read = false});
  auto answering = WsClient::connect(server.address(), target);
  ASSERT_TRUE(silent && answering);

  // 25 pings a keepalive apart span more than one read deadline.
  ASSERT_TRUE(testsupport::poll_until([&] { return (*answering)->pings() >= 25; }));
  // At least 25 pings 100 ms apart take at least 2.4 s, longer than the 2 s read deadline, so the
  // answering client shows that replying keeps the stream open.
  EXPECT_FALSE((*answering)->wait_ended(0ms));
  // The silent client finds what was sent before the drop, then the end.
  (*silent)->start_reading();
  EXPECT_TRUE((*silent)->wait_ended());
  EXPECT_TRUE((*silent)->read()) << "the state frame";
}

TEST(EventWsDeadlineTest, WriteThatCannotFinishInTimeEndsTheStream) {
  StreamSettings s = quick_streams();
  s.keepalive = std::chrono::hours(1);  // no pings: only the event writes can stall
  s.ws_write_deadline = 300ms;
  TestServer server(harness::TestServerOptions{.workspace = true, .streams = s});
  // Far more than the socket buffers on both sides hold.
  const int records = 4000;
  {
    std::ofstream out(server.transcript("a"), std::ios::binary);
    const std::string pad(10000, 'p');
    // 4000 records of over 10000 bytes each, about 40 MB, which the client never reads during the
    // wait.
    for (int i = 0; i < records; i++) out << rec(fmt::format("r{}-{}", i, pad));
  }
  auto client = WsClient::connect(server.address(), "/events-ws?token=" + TestServer::token("a"),
                                  {.read = false});
  ASSERT_TRUE(client);
  // The server counts this stream as open before the stall begins.
  ASSERT_EQ(server.open_streams(), 1u);
  // However slowly the server fills the socket buffers, its write stalls
  // once they are full, and the deadline then ends the stream.
  EXPECT_TRUE(testsupport::poll_until([&] { return server.open_streams() == 0; }, 60s))
      << "the stalled stream was dropped";
  (*client)->start_reading();
  int received = 0;
  while ((*client)->read(5s)) received++;
  EXPECT_TRUE((*client)->wait_ended(0ms));
  // Fewer records than were written arrived, so the server stopped writing instead of delivering
  // the whole backlog.
  EXPECT_LT(received, records) << "the stalled stream was dropped";
}

// A 65536-byte message is accepted. A 70000-byte message ends the connection with close code 1009,
// which WebSocket defines for a message too big to process.
TEST_F(EventRoutesTest, WebSocketMessageOverTheLimitClosesWith1009) {
  auto ws = WsClient::connect(server_.address(), target("/events-ws"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->write_text(std::string(65536, 'x')));
  EXPECT_FALSE((*ws)->wait_ended(300ms)) << "a message at the limit is fine";
  ASSERT_TRUE((*ws)->write_text(std::string(70000, 'x')));
  ASSERT_TRUE((*ws)->wait_ended());
  EXPECT_EQ((*ws)->close_code(), 1009);
}

// A client on a bare socket, so that this test process has no client thread
// whose end could be mistaken for the stream's.
class RawClient {
 public:
  // Parses "host:port" at the last colon and connects over IPv4; `connected_` records whether
  // connect succeeded.
  explicit RawClient(const std::string& address) {
    size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() { close(); }
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send counts as failure.
  bool send_text(const std::string& s) { return connected_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until `needle` was seen (bounded by the receive timeout).
  bool wait_for(std::string_view needle) {
    // The 5 s receive timeout bounds each recv. A timeout, error or closed peer returns false.
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    // `seen_` accumulates across calls, so a needle split between reads, or already received
    // earlier, is still found.
    while (seen_.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      seen_.append(buf, n);
    }
    return true;
  }
  // Safe to call twice: the descriptor is set to -1 after closing, so the destructor does nothing
  // after an explicit close.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string seen_;
};

// Each case opens a stream on a bare socket and waits for the last backlog record, r2. It then
// counts threads, closes the socket, and expects the count to drop by `threads_freed` within 3 s.
TEST_F(EventRoutesTest, StreamEndsAndFreesItsWatcherWhenTheClientGoesAway) {
  struct Case {
    std::string name;
    std::string request;
    size_t threads_freed;  // the watcher: a WebSocket's reads need no thread
  };
  // Both cases expect exactly one thread to end. The WebSocket case performs the upgrade by hand
  // with a fixed Sec-WebSocket-Key.
  const std::vector<Case> cases = {
      {"sse", fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target("/events")), 1},
      {"ws",
       fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                   target("/events-ws")),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.address());
    ASSERT_TRUE(client.send_text(c.request));
    ASSERT_TRUE(client.wait_for("\"uuid\":\"r2\""));
    size_t open = harness::thread_count();
    client.close();
    // The handler's worker stays for the next request; the stream's own
    // threads end.
    EXPECT_TRUE(testsupport::poll_until([&] { return harness::thread_count() <= open - c.threads_freed; }, 3s))
        << harness::thread_count() << " threads, " << open << " while open";
  }
}

}  // namespace
}  // namespace ostrel::server
