// The streaming forms of the frame as handlers use them: server-sent events
// and WebSockets driven by blocking calls from a worker thread.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "server/test_server.h"
#include "tests/support/http_connection.h"
#include "tests/support/net/stream_client.h"
#include "tests/support/support.h"

namespace ostrel::server {
namespace {

using namespace std::chrono_literals;
using harness::TestServer;
using testsupport::WsClient;

// The first event must reach the client while the handler is still blocked. Once the client has
// closed, a later keepalive send must fail and the request's context must have ended.
TEST(EventStreamFacility, EachSendReachesTheClientAtOnceAndFailsOnceItIsGone) {
  std::latch got_first(1);
  // A value of -1 means no send has failed yet.
  std::atomic<int> failed_after{-1};
  std::atomic<bool> ctx_ended{false};
  auto handler = [&](const HandlerContext&, Request& req, ResponseWriter& w) {
    auto stream = w.start_event_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->send("id: 1\ndata: {}\n\n"));
    // The client confirms the first event before the second is written, so
    // the first cannot have waited for later output.
    got_first.wait();
    // Up to 500 keepalives, 10 ms apart, give the server about five seconds to notice the closed
    // connection.
    for (int i = 0; i < 500; i++) {
      if (!(*stream)->send(": keepalive\n\n")) {
        failed_after = i;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The context is read right after the first failed send, so the check demands that the context
    // has ended by the time a send fails.
    ctx_ended = req.ctx->done();
  };
  TestServer server({{"GET", "/sse", handler}});
  testsupport::HttpConnection conn(server.address());
  ASSERT_TRUE(conn.send_raw("GET /sse HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Only the head is read here; the chunked body is then read one chunk at a time.
  auto head = conn.read_response(false, /*stream=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(head->header("Connection"), "keep-alive");
  EXPECT_EQ(head->header("X-Accel-Buffering"), "no");
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(conn.read_chunk(), "id: 1\ndata: {}\n\n");
  got_first.count_down();
  EXPECT_EQ(conn.read_chunk(), ": keepalive\n\n");
  conn.close();
  ASSERT_TRUE(testsupport::poll_until([&] { return failed_after >= 0; }));
  EXPECT_TRUE(testsupport::poll_until([&] { return ctx_ended.load(); }));
}

// Once the event stream has started, a plain write from the handler has no effect. The handler's
// return ends the body, and the server closes the connection, so the body holds only the one
// event.
TEST(EventStreamFacility, StreamEndsCleanlyWhenTheHandlerReturns) {
  auto handler = [](const HandlerContext&, Request&, ResponseWriter& w) {
    auto stream = w.start_event_stream();
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->send("data: 1\n\n"));
    w.write(500, "ignored once streaming\n");
  };
  TestServer server({{"GET", "/sse", handler}});
  testsupport::HttpConnection conn(server.address());
  auto r = conn.request("GET", "/sse");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data: 1\n\n");
  EXPECT_TRUE(conn.closed_by_peer());
}

// Echoes every message back; a reader thread and this writer share the socket
// through the blocking calls.
Route echo_route(uint64_t limit, std::atomic<int>* reads_failed) {
  // The counter rises once, only after an upgraded socket's read or echo fails. A failed upgrade
  // returns before it, so it does not count.
  auto handler = [limit, reads_failed](const HandlerContext&, Request&, ResponseWriter& w) {
    auto ws = w.upgrade_websocket();
    if (!ws) return;
    (*ws)->set_read_limit(limit);
    while (true) {
      auto m = (*ws)->read();
      if (!m) break;
      // Each echo gets a 2 s write deadline, so a client that stops reading also ends the loop.
      if (!(*ws)->write_text(m->data, 2s)) break;
    }
    (*reads_failed)++;
  };
  return {"GET", "/ws", handler};
}

// A cross-site Origin header does not stop the upgrade. With a 16-byte limit, 16 bytes are echoed,
// a 17-byte message closes the socket with 1009, and the handler's loop ends exactly once.
TEST(WebSocketFacility, EchoesAcceptsEveryOriginAndClosesWith1009PastTheLimit) {
  std::atomic<int> ended{0};
  TestServer server({echo_route(16, &ended)});
  auto ws = WsClient::connect(server.address(), "/ws", {.headers = {{"Origin", "https://elsewhere.example"}}});
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->write_text("hello"));
  EXPECT_EQ((*ws)->read().value_or("?"), "hello");
  // The echo goes back as a text frame; the client compares only the bytes.
  ASSERT_TRUE((*ws)->write_binary("0123456789abcdef"));  // exactly the limit
  EXPECT_EQ((*ws)->read().value_or("?"), "0123456789abcdef");
  ASSERT_TRUE((*ws)->write_text(std::string(17, 'x')));
  EXPECT_TRUE((*ws)->wait_ended());
  EXPECT_EQ((*ws)->close_code(), 1009);
  EXPECT_TRUE(testsupport::poll_until([&] { return ended == 1; }));
}

// 70000 bytes exceed the 65536-byte limit, so the message is cut off with 1009.
TEST(WebSocketFacility, LargeMessagePastTheLimitClosesWith1009) {
  std::atomic<int> ended{0};
  TestServer server({echo_route(65536, &ended)});
  auto ws = WsClient::connect(server.address(), "/ws");
  ASSERT_TRUE(ws);
  ASSERT_TRUE((*ws)->write_text(std::string(70000, 'x')));
  EXPECT_TRUE((*ws)->wait_ended());
  EXPECT_EQ((*ws)->close_code(), 1009);
}

// The request carries no upgrade headers, so upgrade_websocket answers 400 itself and the handler
// returns at once.
TEST(WebSocketFacility, UpgradeOfAPlainRequestIsAnsweredByTheWebSocketLayer) {
  std::atomic<int> ended{0};
  TestServer server({echo_route(16, &ended)});
  testsupport::HttpConnection conn(server.address());
  auto r = conn.request("GET", "/ws");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// The server pings every 100 ms against a 300 ms read deadline, and each pong pushes the deadline
// 300 ms further. The answering client's read stays pending past the first deadline, while the
// silent client never reads, never pongs, and its read fails.
TEST(WebSocketFacility, ReadDeadlineIsRenewedByPongs) {
  std::atomic<int> outcome_answering{0};  // 1: read a message, 2: read failed
  std::atomic<int> outcome_silent{0};
  auto handler = [&](const HandlerContext&, Request& req, ResponseWriter& w) {
    auto ws = w.upgrade_websocket();
    ASSERT_TRUE(ws);
    bool silent = req.query_value("who") == "silent";
    (*ws)->set_read_deadline(WebSocket::Clock::now() + 300ms);
    (*ws)->set_pong_extends_read_deadline(300ms);
    std::atomic<bool> stop{false};
    // The pinger writes from its own thread while the handler stays blocked in read on the same
    // socket.
    std::thread pinger([&] {
      while (!stop) {
        if (!(*ws)->ping(1s)) break;
        std::this_thread::sleep_for(100ms);
      }
    });
    auto m = (*ws)->read();
    (silent ? outcome_silent : outcome_answering) = m ? 1 : 2;
    stop = true;
    pinger.join();
  };
  TestServer server({{"GET", "/ws", handler}});
  auto answering = WsClient::connect(server.address(), "/ws?who=answering");
  auto silent = WsClient::connect(server.address(), "/ws?who=silent", {.read = false});
  ASSERT_TRUE(answering && silent);
  // Five pings, 100 ms apart at the least, span more than one deadline.
  ASSERT_TRUE(testsupport::poll_until([&] { return (*answering)->pings() >= 5; }));
  // Five pings at least 100 ms apart span at least 400 ms, more than the 300 ms deadline, so a
  // read still pending here was kept alive by pongs.
  EXPECT_EQ(outcome_answering, 0);
  EXPECT_TRUE(testsupport::poll_until([&] { return outcome_silent != 0; }));
  EXPECT_EQ(outcome_silent, 2);
  // A real message then completes the answering client's read.
  ASSERT_TRUE((*answering)->write_text("late"));
  EXPECT_TRUE(testsupport::poll_until([&] { return outcome_answering != 0; }));
  EXPECT_EQ(outcome_answering, 1);
}

// Up to 256 one-MiB messages, each with a 200 ms write deadline, go to a client that never reads.
// The first write that times out drops the connection, and every later write and the context
// reflect that.
TEST(WebSocketFacility, WriteDeadlineFailsAStuckWriteAndLeavesTheStreamClosed) {
  std::atomic<int> timed_out_after{-1};
  std::atomic<bool> later_write_failed{false};
  auto handler = [&](const HandlerContext&, Request& req, ResponseWriter& w) {
    auto ws = w.upgrade_websocket();
    ASSERT_TRUE(ws);
    const std::string big(1 << 20, 'x');
    // The client reads nothing, so the socket buffers fill and a write stalls.
    for (int i = 0; i < 256; i++) {
      if (!(*ws)->write_text(big, 200ms)) {
        timed_out_after = i;
        break;
      }
    }
    later_write_failed = !(*ws)->write_text("small");
    EXPECT_TRUE(req.ctx->done());
  };
  TestServer server({{"GET", "/ws", handler}});
  auto client = WsClient::connect(server.address(), "/ws", {.read = false});
  ASSERT_TRUE(client);
  // Filling the socket buffers can take a while, hence the 20 s allowance.
  ASSERT_TRUE(testsupport::poll_until([&] { return timed_out_after >= 0; }, 20s));
  EXPECT_TRUE(testsupport::poll_until([&] { return later_write_failed.load(); }));
}

// The text sent before close(4000, "done") arrives first, and the client then sees close code
// 4000.
TEST(WebSocketFacility, CloseSendsTheCodeAndReason) {
  auto handler = [](const HandlerContext&, Request&, ResponseWriter& w) {
    auto ws = w.upgrade_websocket();
    ASSERT_TRUE(ws);
    EXPECT_TRUE((*ws)->write_text("bye"));
    (void)(*ws)->close(4000, "done");
  };
  TestServer server({{"GET", "/ws", handler}});
  auto client = WsClient::connect(server.address(), "/ws");
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->read().value_or("?"), "bye");
  EXPECT_TRUE((*client)->wait_ended());
  EXPECT_EQ((*client)->close_code(), 4000);
}

// Frames queued faster than the connection writes them are handed over in
// runs; every one arrives, in order, ahead of the close frame or, when the
// handler just returns, ahead of the end of the connection.
TEST(WebSocketFacility, FramesQueuedInRunsArriveInOrderBeforeTheEnd) {
  // Each frame is its index followed by 200 dots, so the text before the first '.' tells the
  // client which frame it got.
  constexpr int kFrames = 3000;
  auto handler = [](const HandlerContext&, Request& req, ResponseWriter& w) {
    auto ws = w.upgrade_websocket();
    ASSERT_TRUE(ws);
    for (int i = 0; i < kFrames; i++) ASSERT_TRUE((*ws)->write_text(std::to_string(i) + std::string(200, '.')));
    if (req.query_value("end") == "close") (void)(*ws)->close(4000, "done");
  };
  TestServer server({{"GET", "/ws", handler}});
  // One server serves both ways of ending: the handler closes with 4000, or it just returns.
  for (std::string end : {"close", "return"}) {
    SCOPED_TRACE(end);
    auto client = WsClient::connect(server.address(), "/ws?end=" + end);
    ASSERT_TRUE(client);
    for (int i = 0; i < kFrames; i++) {
      auto frame = (*client)->read();
      ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error().message();
      ASSERT_EQ(frame->substr(0, frame->find('.')), std::to_string(i));
    }
    EXPECT_TRUE((*client)->wait_ended());
    // Only the close path has a close code to check; on the return path the connection just ends.
    if (end == "close") {
      EXPECT_EQ((*client)->close_code(), 4000);
    }
  }
}

}  // namespace
}  // namespace ostrel::server
