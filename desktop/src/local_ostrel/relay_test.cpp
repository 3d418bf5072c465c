// The socket commands and the relay against a stand-in for the agent's
// WebSocket side (a Beast server on 127.0.0.1 that the agent stand-in names
// as its address): the URL and its token, event sequences, close codes in
// both directions, pings, the queue, a page that goes away, and failures.
#include "local_ostrel/relay.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "auth/auth.h"
#include "local_ostrel/identity.h"
#include "local_ostrel/socket_event.h"
#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using base::json::Value;
using testing::FakeAgentRoot;
using testing::ScopedEnv;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// The page: records every event as its JSON text (so key order shows), and
// can go away (every later send answers false). A slow page takes nothing
// in until it catches up: its messages' bytes wait until then.
class PageChannel : public lib::Channel {
 public:
  bool send(const Value& message) override {
    std::lock_guard lock(mu_);
    if (refuse_after_ && events_.size() >= *refuse_after_) return false;
    events_.push_back(message.dump());
    if (slow_) waiting_ += events_.back().size();
    return true;
  }
  size_t waiting() const override {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void when_waiting_at_most(size_t limit, std::function<void()> ready) override {
    {
      std::lock_guard lock(mu_);
      if (waiting_ > limit) {
        ready_ = std::move(ready);
        return;
      }
    }
    ready();
  }
  void set_slow() {
    std::lock_guard lock(mu_);
    slow_ = true;
  }
  // Takes in everything that waits.
  void catch_up() {
    std::function<void()> ready;
    {
      std::lock_guard lock(mu_);
      slow_ = false;
      waiting_ = 0;
      ready = std::exchange(ready_, nullptr);
    }
    if (ready) ready();
  }
  void refuse_after(size_t n) {
    std::lock_guard lock(mu_);
    refuse_after_ = n;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool wait_events(size_t n) const {
    return testsupport::poll_until([&] { return events().size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;     // guarded by mu_
  std::optional<size_t> refuse_after_;  // guarded by mu_
  bool slow_ = false;                   // guarded by mu_
  size_t waiting_ = 0;                  // guarded by mu_
  std::function<void()> ready_;         // guarded by mu_
};
using PagePtr = std::shared_ptr<PageChannel>;

// Everything the page got, once the relay has ended (let go of the channel).
std::vector<std::string> final_events(const PagePtr& page) {
  EXPECT_TRUE(testsupport::poll_until([&] { return page.use_count() == 1; })) << "the relay did not end";
  return page->events();
}

const std::string kOpen = R"({"type":"open"})";
std::string message(const std::string& data) { return Value{{"type", "message"}, {"data", data}}.dump(); }
std::string closed(int code, const std::string& reason = "") {
  return Value{{"type", "close"}, {"code", code}, {"reason", reason}}.dump();
}

// What arrived from the relay on one stand-in connection.
struct Frame {
  bool text = false;
  std::string data;
  bool operator==(const Frame&) const = default;
};
// How the relay's side ended: with a close frame (its code; 0 when it had
// none) or without one.
struct End {
  bool close_frame = false;
  uint16_t code = 0;
  bool operator==(const End&) const = default;
};

// One connection of the stand-in. Its operations run on the stand-in's I/O
// thread; the test's calls wait for them. A read is always pending, so the
// relay's frames, pongs and close are seen as they come.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(tcp::socket socket, bool read_nothing) : ws_(std::move(socket)), read_nothing_(read_nothing) {}

  // Reads the opening request; `ready` is called once the test may take the
  // peer (after the handshake, or before it when `hold`).
  void start(bool hold, std::function<void()> ready) {
    ready_ = std::move(ready);
    auto self = shared_from_this();
    http::async_read(ws_.next_layer(), buffer_, request_, [self, hold](beast::error_code ec, size_t) {
      if (ec) return;
      self->target = std::string(self->request_.target());
      self->host = std::string(self->request_[http::field::host]);
      self->user_agent = std::string(self->request_[http::field::user_agent]);
      if (hold) {
        self->ready_();
      } else {
        self->handshake(nullptr);
      }
    });
  }

  std::string target, host, user_agent;  // of the opening request

  // Completes a held handshake.
  void accept() {
    auto done = std::make_shared<std::promise<void>>();
    net::post(ws_.get_executor(), [self = shared_from_this(), done] { self->handshake(done); });
    ASSERT_EQ(done->get_future().wait_for(kWait), std::future_status::ready);
  }

  void send_text(const std::string& s) { write(true, s); }
  void send_binary(const std::string& s) { write(false, s); }
  void ping() {
    run([](Peer& p, auto done) { p.ws_.async_ping({}, [done](beast::error_code) { done->set_value(); }); });
  }
  void close(const websocket::close_reason& why) {
    run([why](Peer& p, auto done) { p.ws_.async_close(why, [done](beast::error_code) { done->set_value(); }); });
  }
  // Ends the connection the way a killed process does: a plain end, or a
  // reset when `reset`.
  void drop(bool reset) {
    run([reset](Peer& p, auto done) {
      auto& sock = p.ws_.next_layer();
      beast::error_code ignored;
      if (reset) {
        sock.set_option(net::socket_base::linger(true, 0), ignored);
      } else {
        sock.shutdown(tcp::socket::shutdown_both, ignored);
      }
      sock.close(ignored);
      done->set_value();
    });
  }

  // The next frame from the relay (nullopt when none came in time).
  std::optional<Frame> read() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !frames_.empty(); })) return std::nullopt;
    Frame f = frames_.front();
    frames_.pop_front();
    return f;
  }
  std::optional<End> wait_end() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return end_.has_value(); });
    return end_;
  }
  int pongs() {
    std::lock_guard lock(mu_);
    return pongs_;
  }

 private:
  void handshake(std::shared_ptr<std::promise<void>> done) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mu_);
      pongs_++;
    });
    ws_.async_accept(request_, [self = shared_from_this(), done](beast::error_code ec) {
      if (!ec && !self->read_nothing_) self->read_next();
      if (done) {
        done->set_value();
      } else if (!ec) {
        self->ready_();
      }
    });
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      std::lock_guard lock(self->mu_);
      if (ec) {
        bool frame = ec == websocket::error::closed;
        self->end_ = End{frame, frame ? static_cast<uint16_t>(self->ws_.reason().code) : uint16_t(0)};
        self->cv_.notify_all();
        return;
      }
      self->frames_.push_back(Frame{self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())});
      self->buffer_.consume(self->buffer_.size());
      self->cv_.notify_all();
      self->read_next();
    });
  }

  void write(bool text, std::string data) {
    run([text, data = std::move(data)](Peer& p, auto done) {
      p.ws_.text(text);
      auto held = std::make_shared<std::string>(data);
      p.ws_.async_write(net::buffer(*held), [done, held](beast::error_code, size_t) { done->set_value(); });
    });
  }

  template <class F>
  void run(F f) {
    auto done = std::make_shared<std::promise<void>>();
    net::post(ws_.get_executor(), [self = shared_from_this(), f, done] { f(*self, done); });
    ASSERT_EQ(done->get_future().wait_for(kWait), std::future_status::ready);
  }

  websocket::stream<tcp::socket> ws_;
  const bool read_nothing_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::function<void()> ready_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;  // guarded by mu_
  std::optional<End> end_;    // guarded by mu_
  int pongs_ = 0;             // guarded by mu_
};

// The agent's WebSocket side: accepts every connection on 127.0.0.1.
class StandIn {
 public:
  // `read_nothing`: after the handshake the peers never read, as an agent
  // stuck on something else.
  explicit StandIn(bool hold_handshakes = false, bool read_nothing = false)
      : hold_(hold_handshakes), read_nothing_(read_nothing) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    accept_next();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~StandIn() {
    io_.stop();
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  int connections() const { return connections_.load(); }

  // The next connection (nullptr when none came in time).
  std::shared_ptr<Peer> next_peer() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !ready_.empty(); })) return nullptr;
    auto p = ready_.front();
    ready_.pop_front();
    return p;
  }

 private:
  void accept_next() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      connections_++;
      auto peer = std::make_shared<Peer>(std::move(socket), read_nothing_);
      peers_.push_back(peer);
      peer->start(hold_, [this, weak = std::weak_ptr<Peer>(peer)] {
        std::lock_guard lock(mu_);
        ready_.push_back(weak.lock());
        cv_.notify_all();
      });
      accept_next();
    });
  }

  const bool hold_;
  const bool read_nothing_;
  std::atomic<int> connections_{0};
  net::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::shared_ptr<Peer>> peers_;  // I/O thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Peer>> ready_;  // guarded by mu_
  std::jthread thread_;
};

bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class RelayTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  FakeAgentRoot fake{tmp.path() / "root"};
  LocalOstrel state;

  // The agent stand-in names `agent_side` as its address.
  void use(const StandIn& agent_side) { use_address(agent_side.address()); }
  void use_address(const std::string& address) {
    fake.script(Value{{"stdout", "OSTREL_AGENT_ADDR=" + address + "\n"}, {"then", "serve"}});
  }
  void TearDown() override { state.shutdown(); }

  lib::CommandResult open(const PagePtr& page, const std::string& kind = "events",
                          const std::optional<std::string>& cursor = std::nullopt,
                          const std::string& workspace = "ws1") {
    return local_socket_open(state, kind, workspace, "p1", cursor, page);
  }
  // Opens a socket that must succeed; its id.
  uint32_t open_ok(const PagePtr& page, const std::string& kind = "events") {
    auto id = open(page, kind);
    EXPECT_TRUE(id) << id.error();
    return id ? id->get<uint32_t>() : 0;
  }
  // Opens a socket through `agent_side` and waits for its "open"; the
  // agent's end of it (null on failure), its id in *id.
  std::shared_ptr<Peer> open_connected(StandIn& agent_side, const PagePtr& page, uint32_t* id) {
    use(agent_side);
    *id = open_ok(page);
    auto peer = agent_side.next_peer();
    if (!peer || !page->wait_events(1)) return nullptr;
    return peer;
  }
};

TEST_F(RelayTest, FailedChecksAnswerTheirErrorAndTakeNoId) {
  auto page = std::make_shared<PageChannel>();
  const std::string kRefused = std::string(kUnknownSocket);
  struct Case {
    std::string kind, workspace;
    std::optional<std::string> cursor;
    std::string want;
    bool agent_started;
  } cases[] = {
      {"events", "bad id", std::nullopt, "invalid-id", false},
      {"Events", "ws1", std::nullopt, "unknown-socket: Events", false},
      {"", "ws1", std::nullopt, "unknown-socket: ", false},
      // The cursor is looked at only after the agent has started.
      {"events", "ws1", "12a", "invalid-cursor", true},
      {"pty", "ws1", "-1", "invalid-cursor", true},
      {"pty", "ws1", " 5", "invalid-cursor", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open(page, c.kind, c.cursor, c.workspace), std::unexpected(c.want)) << c.kind << " " << c.workspace;
    EXPECT_EQ(fs::exists(fake.path() / "starts"), c.agent_started) << c.kind << " " << c.workspace;
  }
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(page->events().empty());

  // The agent's own error passes through unchanged.
  {
    ScopedEnv missing("LUMARIS_AGENT_BINARY", (tmp.path() / "no-agent").string());
    LocalOstrel fresh;
    auto got = local_socket_open(fresh, "pty", "ws1", "p1", std::nullopt, page);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("agent-spawn-failed: ")) << got.error();
  }

  // None of that took a number. The stand-in agent speaks no WebSocket, so
  // this socket fails, and the next one still gets the next number.
  EXPECT_EQ(open(page), Value(1));
  auto second = std::make_shared<PageChannel>();
  EXPECT_EQ(open(second, "pty"), Value(2));
  auto events = final_events(page);
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  auto error = Value::parse(events[0]);
  EXPECT_EQ(error.begin().key(), "type");
  EXPECT_EQ(error["type"], "error");
  // Beast's text, with the HTTP status the handshake got.
  EXPECT_EQ(error["message"], "The WebSocket handshake was declined by the remote peer: 200 OK");
  EXPECT_EQ(events[1], closed(1006));
}

TEST_F(RelayTest, UrlCarriesTheTokenAndTheCursorAndNoProxyIsUsed) {
  StandIn agent_side;
  use(agent_side);
  // A proxy that answers nothing: a relay that used it would never connect.
  StandIn proxy(/*hold_handshakes=*/true);
  const std::string proxy_url = "http://" + proxy.address();
  ScopedEnv p1("http_proxy", proxy_url), p2("HTTP_PROXY", proxy_url), p3("all_proxy", proxy_url),
      p4("ALL_PROXY", proxy_url), p5("no_proxy", std::nullopt), p6("NO_PROXY", std::nullopt);

  struct Case {
    std::string kind;
    std::optional<std::string> cursor;
    std::string path, tail;
  } cases[] = {
      {"events", std::nullopt, "/events-ws", ""},
      {"events", "", "/events-ws", ""},
      {"events", "007", "/events-ws", "&lastEventId=007"},
      {"events", "184467440737095516150", "/events-ws", "&lastEventId=184467440737095516150"},
      {"pty", "5", "/pty", "&lastEventId=5"},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<PageChannel>();
    auto id = open(page, c.kind, c.cursor);
    ASSERT_TRUE(id) << id.error();
    auto peer = agent_side.next_peer();
    ASSERT_TRUE(peer) << c.kind;
    EXPECT_EQ(peer->host, agent_side.address());
    EXPECT_EQ(peer->user_agent, "");
    const std::string prefix = c.path + "?token=";
    ASSERT_TRUE(peer->target.starts_with(prefix)) << peer->target;
    ASSERT_TRUE(peer->target.ends_with(c.tail)) << peer->target;
    std::string token = peer->target.substr(prefix.size(), peer->target.size() - prefix.size() - c.tail.size());
    auto claims = auth::verify(token, state.agent()->secret);
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ(claims->workspace_id, "ws1");
    EXPECT_EQ(claims->project_id, "p1");
    EXPECT_EQ(claims->computer_id, device_id().value());
    EXPECT_TRUE(page->wait_events(1));
    EXPECT_EQ(page->events(), std::vector<std::string>{kOpen});
    local_socket_close(state, id->get<uint32_t>());
  }
  // Each relay above reached the agent directly, so a proxy would have been
  // asked before.
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(RelayTest, FramesBothWaysThenTheAgentsCloseCode) {
  StandIn agent_side;
  use(agent_side);
  auto page = std::make_shared<PageChannel>();
  uint32_t id = open_ok(page);
  auto peer = agent_side.next_peer();
  ASSERT_TRUE(peer);

  // Sent right after the open: reaches the agent after "open", as one frame.
  const std::string big(100000, 'x');
  EXPECT_EQ(local_socket_send(state, id, "first"), Value());
  EXPECT_EQ(local_socket_send(state, id, big), Value());
  EXPECT_EQ(peer->read(), (Frame{true, "first"}));
  EXPECT_EQ(peer->read(), (Frame{true, big}));

  // Pings are answered while the relay waits for frames.
  peer->ping();
  peer->ping();
  EXPECT_TRUE(testsupport::poll_until([&] { return peer->pongs() == 2; }));

  peer->send_text("{\"id\":\"0\",\"data\":{\"t\":\"state\"}}\n");
  peer->send_binary("\x66\xff\x6f");
  peer->send_binary("");
  EXPECT_TRUE(page->wait_events(4));
  EXPECT_EQ(local_socket_send(state, id, "second"), Value());
  EXPECT_EQ(peer->read(), (Frame{true, "second"}));

  peer->close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye now"));
  EXPECT_EQ(final_events(page), (std::vector<std::string>{
                                    kOpen,
                                    message("{\"id\":\"0\",\"data\":{\"t\":\"state\"}}\n"),
                                    message("f\xef\xbf\xbdo"),
                                    message(""),
                                    closed(4000, "bye now"),
                                }));
  EXPECT_TRUE(peer->wait_end());

  EXPECT_TRUE(testsupport::poll_until([&] { return !state.sockets()->contains(id); }));
  EXPECT_EQ(local_socket_send(state, id, "late"), std::unexpected(std::string(kSocketClosed)));
  EXPECT_EQ(local_socket_close(state, id), Value());
}

TEST_F(RelayTest, HowTheAgentSideEndsGivesTheCloseEvent) {
  StandIn agent_side;
  use(agent_side);
  struct Case {
    const char* name;
    std::function<void(Peer&)> end;
    std::vector<std::string> want;  // after "open"
  } cases[] = {
      {"close frame with a code",
       [](Peer& p) { p.close(websocket::close_reason(websocket::close_code::going_away, "restart")); },
       {closed(1001, "restart")}},
      {"close frame without a code", [](Peer& p) { p.close(websocket::close_reason()); }, {closed(1005)}},
      {"application code",
       [](Peer& p) { p.close(websocket::close_reason(static_cast<websocket::close_code>(4999))); },
       {closed(4999)}},
      // A killed agent: the kernel ends the connection without a close frame.
      {"plain end", [](Peer& p) { p.drop(false); }, {closed(1006)}},
      {"reset", [](Peer& p) { p.drop(true); },
       {Value{{"type", "error"}, {"message", "Connection reset by peer"}}.dump(), closed(1006)}},
  };
  for (const auto& c : cases) {
    auto page = std::make_shared<PageChannel>();
    open_ok(page);
    auto peer = agent_side.next_peer();
    ASSERT_TRUE(peer) << c.name;
    ASSERT_TRUE(page->wait_events(1)) << c.name;
    c.end(*peer);
    std::vector<std::string> want = {kOpen};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(final_events(page), want) << c.name;
  }
}

TEST_F(RelayTest, PageCloseSendsACloseFrameWithoutCode) {
  StandIn agent_side;
  auto page = std::make_shared<PageChannel>();
  uint32_t id = 0;
  auto peer = open_connected(agent_side, page, &id);
  ASSERT_TRUE(peer);

  EXPECT_EQ(local_socket_close(state, id), Value());
  EXPECT_EQ(local_socket_close(state, id), Value());
  EXPECT_EQ(local_socket_send(state, id, "late"), std::unexpected(std::string(kSocketClosed)));
  EXPECT_EQ(peer->wait_end(), (End{true, 0}));
  EXPECT_EQ(final_events(page), (std::vector<std::string>{kOpen, closed(1000)}));
  EXPECT_EQ(local_socket_send(state, 77, "never opened"), std::unexpected(std::string(kSocketClosed)));
  EXPECT_EQ(local_socket_close(state, 77), Value());
}

TEST_F(RelayTest, WhatIsQueuedWhileConnectingWaitsForTheOpen) {
  StandIn agent_side(/*hold_handshakes=*/true);
  use(agent_side);
  auto page = std::make_shared<PageChannel>();
  uint32_t id = open_ok(page);
  auto peer = agent_side.next_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(local_socket_send(state, id, "one"), Value());
  EXPECT_EQ(local_socket_send(state, id, "two"), Value());
  EXPECT_EQ(local_socket_close(state, id), Value());
  EXPECT_EQ(local_socket_send(state, id, "three"), std::unexpected(std::string(kSocketClosed)));
  EXPECT_TRUE(page->events().empty());

  peer->accept();
  EXPECT_EQ(peer->read(), (Frame{true, "one"}));
  EXPECT_EQ(peer->read(), (Frame{true, "two"}));
  EXPECT_EQ(peer->wait_end(), (End{true, 0}));
  EXPECT_EQ(final_events(page), (std::vector<std::string>{kOpen, closed(1000)}));
}

TEST_F(RelayTest, PageLoadClosesEveryRelayAndKeepsTheAgent) {
  StandIn agent_side;
  use(agent_side);
  std::vector<PagePtr> pages;
  std::vector<std::shared_ptr<Peer>> peers;
  for (int i = 0; i < 3; i++) {
    pages.push_back(std::make_shared<PageChannel>());
    open_ok(pages.back(), i == 0 ? "pty" : "events");
    peers.push_back(agent_side.next_peer());
    ASSERT_TRUE(peers.back());
    ASSERT_TRUE(pages.back()->wait_events(1));
  }
  int pid = fake.starts().at(0);

  state.close_all_sockets();
  for (size_t i = 0; i < pages.size(); i++) {
    EXPECT_EQ(peers[i]->wait_end(), (End{true, 0}));
    EXPECT_EQ(final_events(pages[i]), (std::vector<std::string>{kOpen, closed(1000)}));
  }
  EXPECT_FALSE(gone(pid));
  auto next = std::make_shared<PageChannel>();
  EXPECT_EQ(open(next), Value(4));
  EXPECT_EQ(fake.starts().size(), 1u);  // the same agent
}

TEST_F(RelayTest, ASlowPageHoldsBackTheReadingFromTheAgent) {
  StandIn agent_side;
  auto page = std::make_shared<PageChannel>();
  page->set_slow();
  uint32_t id = 0;
  auto peer = open_connected(agent_side, page, &id);
  ASSERT_TRUE(peer);

  // 10 frames of 1 MiB; the page takes none of it in. Once more than 8 MiB
  // wait (after the 8th, with the event's own bytes) the relay reads no
  // further, so the rest stays in the connection's buffers.
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 10; i++) peer->send_text(mib);
  ASSERT_TRUE(page->wait_events(1 + 8));
  EXPECT_FALSE(testsupport::poll_until([&] { return page->events().size() > 1 + 8; }, 500ms));

  page->catch_up();
  ASSERT_TRUE(page->wait_events(1 + 10));
  EXPECT_EQ(page->events().back(), message(mib));
  EXPECT_EQ(local_socket_close(state, id), Value());
  EXPECT_EQ(peer->wait_end(), (End{true, 0}));
  EXPECT_EQ(final_events(page).back(), closed(1000));
}

TEST_F(RelayTest, PageCloseAgainstAnAgentThatReadsNothing) {
  StandIn agent_side(/*hold_handshakes=*/false, /*read_nothing=*/true);
  auto page = std::make_shared<PageChannel>();
  uint32_t id = 0;
  auto peer = open_connected(agent_side, page, &id);
  ASSERT_TRUE(peer);
  // Far more than the connection's buffers hold: the relay's write is stuck.
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 50; i++) ASSERT_EQ(local_socket_send(state, id, mib), Value());

  EXPECT_EQ(local_socket_close(state, id), Value());
  EXPECT_EQ(local_socket_send(state, id, "late"), std::unexpected(std::string(kSocketClosed)));
  // The page hears "close"; the relay ends, and what was queued goes with it.
  EXPECT_EQ(final_events(page), (std::vector<std::string>{kOpen, closed(1000)}));
}

TEST_F(RelayTest, PageThatIsGoneEndsTheRelay) {
  StandIn agent_side;
  use(agent_side);

  // Gone before "open": nothing is sent to the agent.
  auto before = std::make_shared<PageChannel>();
  before->refuse_after(0);
  open_ok(before);
  auto peer = agent_side.next_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->wait_end(), (End{false, 0}));
  EXPECT_TRUE(final_events(before).empty());

  // Gone at a message: the agent gets a close frame without code.
  auto after = std::make_shared<PageChannel>();
  after->refuse_after(1);
  open_ok(after);
  peer = agent_side.next_peer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(after->wait_events(1));
  peer->send_text("lost");
  EXPECT_EQ(peer->wait_end(), (End{true, 0}));
  EXPECT_EQ(final_events(after), std::vector<std::string>{kOpen});
}

TEST_F(RelayTest, ConnectFailureGivesErrorAndCloseButNeverTheToken) {
  // A port that nothing listens on: the agent has gone since it started.
  std::string address;
  {
    StandIn gone_side;
    address = gone_side.address();
  }
  use_address(address);
  auto page = std::make_shared<PageChannel>();
  EXPECT_EQ(open(page, "pty", "42"), Value(1));
  auto events = final_events(page);
  EXPECT_EQ(events, (std::vector<std::string>{Value{{"type", "error"}, {"message", "Connection refused"}}.dump(),
                                              closed(1006)}));
  EXPECT_EQ(local_socket_send(state, 1, "x"), std::unexpected(std::string(kSocketClosed)));
}

TEST_F(RelayTest, AddressWithoutPortFailsAsAnEvent) {
  use_address("127.0.0.1:");
  auto page = std::make_shared<PageChannel>();
  EXPECT_EQ(open(page), Value(1));
  EXPECT_EQ(final_events(page),
            (std::vector<std::string>{Value{{"type", "error"}, {"message", "invalid agent address"}}.dump(),
                                      closed(1006)}));
}

TEST(SocketEventTest, KeysInOrderTypeFirst) {
  EXPECT_EQ(SocketEvent::open().to_json().dump(), R"({"type":"open"})");
  EXPECT_EQ(SocketEvent::message("a").to_json().dump(), R"({"type":"message","data":"a"})");
  EXPECT_EQ(SocketEvent::close(65535, "r").to_json().dump(), R"({"type":"close","code":65535,"reason":"r"})");
  EXPECT_EQ(SocketEvent::error("e").to_json().dump(), R"({"type":"error","message":"e"})");
}

TEST(LossyUtf8Test, EachInvalidSequenceBecomesOneReplacement) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x66\xff\x6f", "f" + r + "o"},
      {"plain \xe2\x9d\xaf", "plain \xe2\x9d\xaf"},
      {"\xe2\x9d", r},                         // a cut-off character
      {"\xf0\x9f\x98" "A", r + "A"},           // cut off, then a letter
      {"\xed\xa0\x80", r + r + r},             // a surrogate
      {"\xc0\x80", r + r},                     // an overlong form
      {"\xf4\x90\x80\x80", r + r + r + r},     // past U+10FFFF
      {"\x80\x80", r + r},                     // lone continuation bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace ostrel::local_ostrel
