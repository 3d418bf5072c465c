// The WebSocket side of a connection. Every operation runs on the
// connection's strand. Writes (frames, pings, the close) join a queue the
// strand owns and the calling thread returns; the strand keeps exactly one
// of them in flight. A read may be in flight beside it, as Beast allows.
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket.hpp>

#include "server/beast_internal.h"
#include "server/write_budget.h"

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
        deadline_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()) {}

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

  // Ends the connection once the writes already queued are out (each still
  // within its deadline): what a handler queued before it returned is sent.
  // No write is queued after this.
  void drop() {
    // What was handed over before is still written.
    take_incoming();
    start_writer();
    closing_ = true;
    budget_.close();
    if (!writing_) drop_now();
  }

  // Ends the connection at once; the writes still queued fail. The context
  // ends before the budget closes: a caller whose write fails finds it
  // ended.
  void drop_now() {
    closing_ = true;
    if (!dropped_) {
      dropped_ = true;
      deadline_timer_.cancel();
      write_timer_.cancel();
      auto& sock = beast::get_lowest_layer(ws_).socket();
      beast::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      ctx_->cancel();
    }
    budget_.close();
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
        drop_now();
        co_return base::fail("websocket read: message too big");
      }
    } while (!ws_.is_message_done());
    co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), !ws_.got_text()};
  }

  void set_read_limit(uint64_t n) { read_limit_ = n; }

  // Reads and drops messages until a read fails; the context ends then
  // whatever the way out.
  void start_drain() {
    auto self = shared_from_this();
    net::co_spawn(
        executor(), [self] { return self->drain_reads(); },
        [self](const std::exception_ptr&) { self->ctx_->cancel(); });
  }

  enum class WriteKind { kText, kPing, kClose };

  // One write; with a timeout, one that has not finished in time drops the
  // connection, which fails it (a write cut short leaves the stream
  // unusable anyway). Coroutines here take only references and trivial
  // values: g++ 12 may destroy a by-value argument of a coroutine call
  // inside co_await twice.
  net::awaitable<base::Status> write(WriteKind kind, std::string_view text,
                                     std::optional<Clock::duration> timeout) {
    std::string_view what = kind == WriteKind::kText   ? "websocket write"
                            : kind == WriteKind::kPing ? "websocket ping"
                                                       : "websocket close";
    if (broken_ || dropped_) co_return base::fail(std::string(what) + ": connection closed");
    if (timeout) {
      write_deadline_ = Clock::now() + *timeout;
      arm_write_timer(*write_deadline_);
    }
    beast::error_code ec = co_await write_once(kind, text);
    write_deadline_.reset();
    if (write_expired_) co_return base::fail(std::string(what) + ": i/o timeout");
    if (ec) {
      broken_ = true;
      ctx_->cancel();
      co_return base::fail(std::string(what) + ": " + ec.message());
    }
    co_return base::Status{};
  }

  // One queued write. For kClose, `text` is the reason.
  struct Outgoing {
    WriteKind kind = WriteKind::kText;
    std::string text;
    std::optional<Clock::duration> timeout;
    uint16_t close_code = 1000;
    // Told the outcome; set only by a caller that waits for it (the close).
    std::function<void(base::Status)> done;
  };

  // Any thread: bounds the queue; false once the connection failed.
  WriteBudget& budget() { return budget_; }

  // Any thread: queues `batch` in order behind what is queued; the strand
  // writes it. Their bytes were reserved in budget() by the caller. Only the
  // first of a run of hand-overs posts to the strand: while that post or the
  // writer is on its way, later ones are only added to incoming_, and the
  // writer takes them when its queue runs dry. False when the server has
  // stopped.
  bool submit(std::span<Outgoing> batch) {
    {
      std::lock_guard lock(incoming_mu_);
      for (auto& o : batch) incoming_.push_back(std::move(o));
      if (pumping_) return true;
      pumping_ = true;
    }
    bool posted = gate_->run_if_open([&] {
      net::post(executor(), [self = shared_from_this()] {
        self->take_incoming();
        self->start_writer();
      });
    });
    if (!posted) {
      std::lock_guard lock(incoming_mu_);
      incoming_.clear();
      pumping_ = false;
    }
    return posted;
  }

 private:
  // False, failing `o`, once nothing more may be written.
  bool admit(Outgoing& o) {
    if (!broken_ && !dropped_ && !closing_) return true;
    budget_.release(o.text.size());
    if (o.done) o.done(base::fail("websocket write: connection closed"));
    return false;
  }

  void start_writer() {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    net::co_spawn(executor(), [self = shared_from_this()] { return self->write_queue(); }, net::detached);
  }

  // On the strand: moves what other threads handed over into the queue;
  // false, and the next hand-over posts again, when there was nothing.
  bool take_incoming() {
    {
      std::lock_guard lock(incoming_mu_);
      if (incoming_.empty()) {
        pumping_ = false;
        return false;
      }
      taken_.swap(incoming_);
    }
    for (auto& o : taken_) {
      if (admit(o)) queue_.push_back(std::move(o));
    }
    taken_.clear();
    return true;
  }

  // Writes the queue in order, one write in flight; the first failure fails
  // the rest (the connection is unusable by then).
  net::awaitable<void> write_queue() {
    while (!queue_.empty() || take_incoming()) {
      if (queue_.empty()) continue;  // all of it refused: the connection is closed
      // A deque keeps references to its elements across push_back.
      Outgoing& o = queue_.front();
      close_code_ = o.close_code;
      base::Status st = co_await write(o.kind, o.text, o.timeout);
      budget_.release(o.text.size());
      if (o.done) o.done(st);
      queue_.pop_front();
      if (!st) {
        budget_.close();
        for (auto& rest : queue_) {
          budget_.release(rest.text.size());
          if (rest.done) rest.done(base::fail("websocket write: connection closed"));
        }
        queue_.clear();
      }
    }
    writing_ = false;
    if (closing_) drop_now();
  }

  net::awaitable<void> drain_reads() {
    // Not `while (co_await read())`: built by g++ 12, that loop traps.
    while (true) {
      auto message = co_await read();
      if (!message) co_return;
    }
  }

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
        cr.code = close_code_;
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
    drop_now();
  }

  // One timer watches every write's deadline: it is armed for the earliest
  // one and, when it fires with a later write in flight, armed again for that
  // write's. Racing a timer of its own with each frame cost more than
  // writing the frame.
  void arm_write_timer(Clock::time_point at) {
    if (write_timer_armed_ && write_timer_at_ <= at) return;
    write_timer_armed_ = true;
    write_timer_at_ = at;
    uint64_t generation = ++write_timer_generation_;
    write_timer_.expires_at(at);  // a wait this replaces ends as stale
    write_timer_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || generation != self->write_timer_generation_) return;
      self->write_timer_armed_ = false;
      if (ec || !self->write_deadline_) return;
      if (Clock::now() < *self->write_deadline_) {
        self->arm_write_timer(*self->write_deadline_);
        return;
      }
      self->write_expired_ = true;
      self->broken_ = true;
      self->drop_now();
    });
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
        self->drop_now();
      }
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  base::ContextPtr ctx_;
  std::shared_ptr<IoGate> gate_;
  net::steady_timer deadline_timer_;
  // The write in flight (strand only): its deadline, and the timer's state.
  net::steady_timer write_timer_;
  std::optional<Clock::time_point> write_deadline_;
  Clock::time_point write_timer_at_;
  uint64_t write_timer_generation_ = 0;
  bool write_timer_armed_ = false;
  bool write_expired_ = false;
  std::optional<Clock::time_point> deadline_;
  Clock::duration pong_extension_{};
  uint64_t read_limit_ = 0;  // 0: none
  bool read_expired_ = false;
  bool broken_ = false;
  bool dropped_ = false;
  bool closing_ = false;  // drop() was asked for: nothing more is queued
  std::deque<Outgoing> queue_;  // strand only
  // Handed over by other threads, not yet in queue_.
  std::mutex incoming_mu_;
  std::vector<Outgoing> incoming_;  // guarded by incoming_mu_
  // A post or the writer will take incoming_; guarded by incoming_mu_.
  bool pumping_ = false;
  std::vector<Outgoing> taken_;  // strand only: what take_incoming() moves, kept for its room
  bool writing_ = false;        // strand only: write_queue() runs
  uint16_t close_code_ = 1000;  // strand only: of the close in flight
  WriteBudget budget_;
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

  void read_async(std::function<void(base::Result<WebSocketMessage>)> done) override {
    auto s = s_;
    bool started = s->gate().run_if_open([&] {
      net::co_spawn(s->executor(), s->read(),
                    [s, done = std::move(done)](std::exception_ptr e, base::Result<WebSocketMessage> m) {
                      if (e) m = base::fail("http: connection task failed");
                      done(std::move(m));
                    });
    });
    if (!started) done(base::fail("http: server stopped"));
  }

  base::Status write_text(std::string_view text, std::optional<Clock::duration> timeout) override {
    WsState::Outgoing one[] = {{.kind = WsState::WriteKind::kText, .text = std::string(text), .timeout = timeout}};
    return queue(std::span(one), "websocket write");
  }

  base::Status write_texts(std::vector<std::string> texts, std::optional<Clock::duration> timeout) override {
    std::vector<WsState::Outgoing> batch;
    batch.reserve(texts.size());
    for (auto& t : texts) batch.push_back({.kind = WsState::WriteKind::kText, .text = std::move(t), .timeout = timeout});
    return queue(std::span(batch), "websocket write");
  }

  base::Status ping(std::optional<Clock::duration> timeout) override {
    WsState::Outgoing one[] = {{.kind = WsState::WriteKind::kPing, .timeout = timeout}};
    return queue(std::span(one), "websocket ping");
  }

  void drain() override {
    post([](WsState& s) { s.start_drain(); });
  }

  // The one write that waits for its outcome: the connection is closed
  // right after it.
  base::Status close(uint16_t code, std::string_view reason) override {
    base::Status st = base::fail("websocket close: connection closed");
    if (!on_io_thread() && s_->budget().reserve(reason.size())) {
      auto promise = std::make_shared<std::promise<base::Status>>();
      auto future = promise->get_future();
      WsState::Outgoing o{.kind = WsState::WriteKind::kClose, .text = std::string(reason),
                          .timeout = kCloseTimeout, .close_code = code,
                          .done = [promise](base::Status r) { promise->set_value(std::move(r)); }};
      bool posted = s_->submit(std::span(&o, 1));
      promise.reset();
      if (posted) {
        try {
          st = future.get();
        } catch (const std::future_error&) {  // the io_context went away first
          st = base::fail("http: server stopped");
        }
      }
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
    s->gate().run_if_open([&] { net::post(s->executor(), [s, f = std::move(f)]() mutable { f(*s); }); });
  }

  // Queues `batch` in order and returns; waits only while the queue is over
  // its bound. An error once the connection has failed (a write past its
  // deadline, the client gone, a read that failed).
  base::Status queue(std::span<WsState::Outgoing> batch, std::string_view what) {
    // Waiting for room would hold up the strand that makes it.
    if (on_io_thread()) return base::fail("http: blocking call on an I/O thread");
    size_t bytes = 0;
    for (const auto& o : batch) bytes += o.text.size();
    if (!s_->budget().reserve(bytes)) return base::fail(std::string(what) + ": connection closed");
    if (!s_->submit(batch)) return base::fail("http: server stopped");
    return {};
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
    s->drop_now();
    co_return base::fail("websocket upgrade: " + ec.message());
  }
  s->install_pong_handler();
  s->watch_context();
  co_return std::unique_ptr<WebSocket>(new WebSocketImpl(std::move(s)));
}

}  // namespace ostrel::server::detail
