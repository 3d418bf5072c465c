// The WebSocket side of a connection. Every operation runs on the
// connection's strand; the public calls post it there and wait. A reader
// thread and a writer thread may use one connection at once: Beast allows one
// read, one write and one close in flight together, and the writes of this
// class take a lock so that only one of them is ever in flight.
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "server/beast_internal.h"

namespace ostrel::server::detail {

namespace {

namespace websocket = beast::websocket;
using namespace net::experimental::awaitable_operators;
using Clock = WebSocket::Clock;

// How long a close handshake may take before the connection is simply dropped.
constexpr auto kCloseTimeout = std::chrono::seconds(5);

class WsState : public std::enable_shared_from_this<WsState> {
 public:
  WsState(beast::tcp_stream stream, base::ContextPtr ctx, std::shared_ptr<IoGate> gate)
      : ws_(std::move(stream)), ctx_(std::move(ctx)), gate_(std::move(gate)),
        deadline_timer_(ws_.get_executor()) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  net::any_io_executor executor() { return ws_.get_executor(); }
  IoGate& gate() { return *gate_; }
  const base::ContextPtr& ctx() const { return ctx_; }

  // Called once after the handshake, on the strand. The connection is
  // dropped when the request's context ends (the handler returned, or the
  // server goes away).
  void watch_context() {
    ctx_->on_done([weak = weak_from_this(), gate = gate_] {
      gate->run_if_open([&] {
        if (auto s = weak.lock()) net::post(s->executor(), [s] { s->drop(); });
      });
    });
  }

  // Called once after the handshake, on the strand.
  void install_pong_handler() {
    ws_.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self || kind != websocket::frame_type::pong || self->pong_extension_ == Clock::duration::zero()) return;
      self->deadline_ = Clock::now() + self->pong_extension_;
      self->arm_deadline();
    });
  }

  // ---- on the strand ----

  void set_deadline(std::optional<Clock::time_point> d) {
    deadline_ = d;
    arm_deadline();
  }
  void set_pong_extension(Clock::duration d) { pong_extension_ = d; }

  void drop() {
    if (dropped_) return;
    dropped_ = true;
    deadline_timer_.cancel();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    ctx_->cancel();
  }

  // The read limit is enforced here rather than by Beast: past its own limit
  // Beast closes the socket while the client is still sending, and the reset
  // that follows can destroy the 1009 close frame before the client reads it.
  // Here the rest of the message is drained by the close handshake instead.
  net::awaitable<base::Result<WebSocketMessage>> read() {
    if (read_expired_) co_return base::fail("websocket read: i/o timeout");
    if (dropped_) co_return base::fail("websocket read: connection closed");
    beast::flat_buffer buffer;
    do {
      size_t room = read_limit_ == 0 ? size_t(1) << 20 : read_limit_ + 1 - buffer.size();
      auto [ec, n] = co_await ws_.async_read_some(buffer, room, kAwait);
      if (ec) {
        ctx_->cancel();
        if (read_expired_) co_return base::fail("websocket read: i/o timeout");
        co_return base::fail("websocket read: " + ec.message());
      }
      if (read_limit_ != 0 && buffer.size() > read_limit_) {
        websocket::close_reason cr(websocket::close_code::too_big);
        net::steady_timer timer(executor(), kCloseTimeout);
        co_await (close_once(cr) || expire_after(timer));
        drop();
        co_return base::fail("websocket read: message too big");
      }
    } while (!ws_.is_message_done());
    co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), !ws_.got_text()};
  }

  void set_read_limit(uint64_t n) { read_limit_ = n; }

  enum class WriteKind { kText, kPing, kClose };

  // One write, raced with a timer when a timeout is given; a lost race leaves
  // the stream unusable, so the connection is dropped. Coroutines here take
  // only references and trivial values: g++ 12 may destroy a by-value
  // argument of a coroutine call inside co_await twice.
  net::awaitable<base::Status> write(WriteKind kind, std::string_view text,
                                     std::optional<Clock::duration> timeout) {
    std::string_view what = kind == WriteKind::kText   ? "websocket write"
                            : kind == WriteKind::kPing ? "websocket ping"
                                                       : "websocket close";
    if (broken_ || dropped_) co_return base::fail(std::string(what) + ": connection closed");
    beast::error_code ec;
    if (!timeout) {
      ec = co_await write_once(kind, text);
    } else {
      net::steady_timer timer(executor(), *timeout);
      auto r = co_await (write_once(kind, text) || expire_after(timer));
      if (r.index() == 1) co_return base::fail(std::string(what) + ": i/o timeout");
      ec = std::get<0>(r);
    }
    if (ec) {
      broken_ = true;
      ctx_->cancel();
      co_return base::fail(std::string(what) + ": " + ec.message());
    }
    co_return base::Status{};
  }

  // For kClose, `text` is the reason and close_code the code.
  uint16_t close_code = 1000;

  std::mutex write_mu;  // held by the calling thread for one whole write

 private:
  net::awaitable<beast::error_code> write_once(WriteKind kind, std::string_view text) {
    beast::error_code ec;
    switch (kind) {
      case WriteKind::kText: {
        ws_.text(true);
        std::tie(ec, std::ignore) = co_await ws_.async_write(net::buffer(text), kAwait);
        break;
      }
      case WriteKind::kPing: {
        std::tie(ec) = co_await ws_.async_ping({}, kAwait);
        break;
      }
      case WriteKind::kClose: {
        websocket::close_reason cr;
        cr.code = close_code;
        cr.reason.assign(text.data(), std::min(text.size(), cr.reason.max_size()));
        std::tie(ec) = co_await ws_.async_close(cr, kAwait);
        break;
      }
    }
    co_return ec;
  }

  net::awaitable<void> close_once(const websocket::close_reason& cr) {
    auto [ec] = co_await ws_.async_close(cr, kAwait);
    (void)ec;
  }

  // Drops the connection when `timer` expires, so that the operation it
  // races with ends at once whether or not it supports cancellation.
  net::awaitable<void> expire_after(net::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    broken_ = true;
    drop();
  }

  void arm_deadline() {
    if (!deadline_) {
      deadline_timer_.cancel();
      return;
    }
    deadline_timer_.expires_at(*deadline_);
    deadline_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      if (self->deadline_ && Clock::now() >= *self->deadline_) {
        self->read_expired_ = true;
        self->drop();
      }
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  base::ContextPtr ctx_;
  std::shared_ptr<IoGate> gate_;
  net::steady_timer deadline_timer_;
  std::optional<Clock::time_point> deadline_;
  Clock::duration pong_extension_{};
  uint64_t read_limit_ = 0;  // 0: none
  bool read_expired_ = false;
  bool broken_ = false;
  bool dropped_ = false;
};

class WebSocketImpl : public WebSocket {
 public:
  explicit WebSocketImpl(std::shared_ptr<WsState> s) : s_(std::move(s)) {}
  ~WebSocketImpl() override { close_connection(); }

  void set_read_limit(uint64_t bytes) override {
    post([bytes](WsState& s) { s.set_read_limit(bytes); });
  }
  void set_read_deadline(std::optional<Clock::time_point> deadline) override {
    post([deadline](WsState& s) { s.set_deadline(deadline); });
  }
  void set_pong_extends_read_deadline(Clock::duration extension) override {
    post([extension](WsState& s) { s.set_pong_extension(extension); });
  }

  base::Result<WebSocketMessage> read() override {
    auto s = s_;  // alive until the read has finished
    return block_on(s->gate(), s->executor(), s->read());
  }

  base::Status write_text(std::string_view text, std::optional<Clock::duration> timeout) override {
    return write(WsState::WriteKind::kText, text, timeout);
  }

  base::Status ping(std::optional<Clock::duration> timeout) override {
    return write(WsState::WriteKind::kPing, {}, timeout);
  }

  base::Status close(uint16_t code, std::string_view reason) override {
    base::Status st;
    {
      std::lock_guard lock(s_->write_mu);
      s_->close_code = code;
      st = block_on(s_->gate(), s_->executor(), s_->write(WsState::WriteKind::kClose, reason, kCloseTimeout));
    }
    close_connection();
    return st;
  }

  void close_connection() override {
    post([](WsState& s) { s.drop(); });
  }

  const base::ContextPtr& context() const override { return s_->ctx(); }

 private:
  template <class F>
  void post(F f) {
    auto s = s_;
    s->gate().run_if_open([&] { net::post(s->executor(), [s, f = std::move(f)] { f(*s); }); });
  }

  base::Status write(WsState::WriteKind kind, std::string_view text, std::optional<Clock::duration> timeout) {
    std::lock_guard lock(s_->write_mu);
    return block_on(s_->gate(), s_->executor(), s_->write(kind, text, timeout));
  }

  std::shared_ptr<WsState> s_;
};

}  // namespace

net::awaitable<base::Result<std::unique_ptr<WebSocket>>> accept_websocket(
    beast::tcp_stream& stream, const http::request<http::string_body>& req, const base::ContextPtr& ctx,
    const std::shared_ptr<IoGate>& gate) {
  stream.expires_never();
  auto s = std::make_shared<WsState>(std::move(stream), ctx, gate);
  auto& ws = s->ws();
  ws.auto_fragment(false);
  ws.read_message_max(0);  // the limit is WsState's own
  auto [ec] = co_await ws.async_accept(req, kAwait);
  if (ec) {
    s->drop();
    co_return base::fail("websocket upgrade: " + ec.message());
  }
  s->install_pong_handler();
  s->watch_context();
  co_return std::unique_ptr<WebSocket>(new WebSocketImpl(std::move(s)));
}

}  // namespace ostrel::server::detail
