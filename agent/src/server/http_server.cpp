// The listener, its connections, their write queues and deadlines (Beast).
#include "server/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <deque>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <cctype>
#include <cerrno>
#include <thread>
#include <limits>
#include <unordered_set>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "server/answer_header.h"
#include "server/beast_internal.h"
#include "server/worker_pool.h"
#include "server/write_budget.h"

namespace ostrel::server {

using namespace detail;

namespace {

thread_local bool t_io_thread = false;

constexpr std::string_view kBadRequestBody = "400 Bad Request\n";
constexpr std::string_view kHeaderTooLargeBody = "431 Request Header Fields Too Large\n";
// What one read asks for while a connection waits for its next request.
constexpr size_t kFirstRead = 4096;

// How long and how much a closing connection still reads (linger_close).
constexpr std::chrono::milliseconds kLinger{1000};
constexpr size_t kLingerBytes = 4 << 20;
constexpr size_t kLingerRead = 64 << 10;

using RequestParser = http::request_parser<http::string_body>;
using Clock = std::chrono::steady_clock;

// No body limit until a handler asks for the body with its route's limit.
void configure(RequestParser& p) {
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);
}

// The answer to a request head that could not be read, or 0 when the
// connection simply ended (closed, timed out) and gets none.
int head_error_status(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return 0;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::need_more) {
    return 0;
  }
  return 400;
}

// Fills `req` from a complete head; false when the target is unreadable.
bool fill_request(const http::request<http::string_body>& head, Request& req) {
  req.method = std::string(head.method_string());
  if (!parse_target(head.target(), req)) return false;
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  return true;
}

// Runs `io` until it is stopped. A handler that throws (a library's own
// exception) is logged and the context goes on serving the others.
void run_io(net::io_context& io) {
  mark_io_thread();
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      base::logf("http: connection: {}", e.what());
    } catch (...) {
      base::log_line("http: connection: unknown exception");
    }
  }
}

// Error texts in the system's lower-case style ("address already in use").
std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

void set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string format_endpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

struct Answer {
  int status = 200;
  Headers headers;
  std::string body;
};

Answer plain_answer(int status, std::string_view body) {
  Answer a;
  a.status = status;
  a.headers.set("Content-Type", std::string(kPlainTextType));
  a.headers.set("X-Content-Type-Options", "nosniff");
  a.body = std::string(body);
  return a;
}

}  // namespace

bool detail::on_io_thread() { return t_io_thread; }
void detail::mark_io_thread() { t_io_thread = true; }

namespace {
class Connection;
}  // namespace

struct HttpServer::Impl {
  HttpServerOptions options;
  // Declared before the io_context so that jobs still running when the
  // server goes away find the gate closed rather than a destroyed context.
  std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>();
  std::shared_ptr<IoGate> gate = std::make_shared<IoGate>();
  // Event streams and WebSockets whose handler still runs.
  std::atomic<size_t> open_streams{0};

  // Live connections, so that going away can close them (a handler blocked
  // on its connection then ends, and no handler outlives the io_context) and
  // the sweep can find those past their deadline. A connection leaves the
  // set first thing in its destructor, so under the lock every member is
  // still alive. Declared before the contexts: a connection whose coroutine
  // was still pending when they stopped is destroyed with its context.
  std::mutex conns_mu;
  std::unordered_set<Connection*> conns;

  // With more than one I/O thread, each further thread runs a context of its
  // own and connections are dealt out in turn: threads sharing one context
  // contend for its queue and hand each other the reactor. They are declared
  // before `io` so that they outlive it: the accept pending on `io` holds a
  // strand of the context its socket is for, and goes only with `io`.
  std::vector<std::unique_ptr<net::io_context>> extra_ios;
  size_t next_io = 0;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::string address;
  const HandlerContext* server = nullptr;
  const Router* router = nullptr;
  std::atomic<bool> stopped{false};
  std::optional<base::Error> accept_error;

  net::awaitable<void> accept_loop();
  // Closes, every tick, the connections whose read or write is past its
  // deadline. One sweep instead of a timer per operation: arming a timer for
  // each read and write cost more than the rest of a small request.
  net::awaitable<void> sweep_loop();
  // Hands `fn` each live connection, on its own strand.
  template <class F>
  void post_to_connections(F fn, bool only_past_deadline);

  net::io_context& io_for_next_connection() {
    if (extra_ios.empty()) return io;
    size_t i = next_io++ % (extra_ios.size() + 1);
    return i == 0 ? io : *extra_ios[i - 1];
  }

  // The agent never gets here (it serves until the process ends); tests do.
  ~Impl();
};

namespace {
// Sweep ticks: a deadline is noticed at most this late.
std::chrono::milliseconds sweep_tick(const HttpTimeouts& t) {
  auto shortest = std::min({t.read, t.idle, t.write});
  return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}
}  // namespace


namespace {

class Connection;

// Runs `fn` on the worker pool; the awaiting coroutine resumes on its own
// executor once `fn` has returned.
template <class F>
auto run_on_worker(WorkerPool& pool, std::shared_ptr<IoGate> gate, F fn) {
  auto init = [&pool](auto handler, std::shared_ptr<IoGate> job_gate, F job) {
    auto ex = net::get_associated_executor(handler);
    auto work = net::make_work_guard(ex);
    pool.submit([&pool, job = std::move(job), handler = std::move(handler), ex, job_gate = std::move(job_gate),
                 work = std::move(work)]() mutable {
      job();
      pool.finishing();
      job_gate->run_if_open([&] { net::post(ex, std::move(handler)); });
    });
  };
  return net::async_initiate<decltype(net::use_awaitable), void()>(init, net::use_awaitable,
                                                                   std::move(gate), std::move(fn));
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl& server)
      : server_(server),
        timeouts_(server.options.timeouts),
        stream_(std::move(socket)),
        watch_timer_(stream_.get_executor()),
        out_timer_(stream_.get_executor()) {}

  ~Connection() {
    uncount_stream();
    std::lock_guard lock(server_.conns_mu);
    server_.conns.erase(this);
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

  net::awaitable<void> run() {
    auto self = shared_from_this();
    {
      std::lock_guard lock(server_.conns_mu);
      server_.conns.insert(this);
    }
    try {
      co_await serve();
    } catch (const std::exception& e) {
      base::logf("http: connection: {}", e.what());
    } catch (...) {
      base::log_line("http: connection: unknown exception");
    }
    if (!upgraded_) {
      co_await stop_watch();
      co_await linger_close();
    }
    co_await wait_watch();
  }

  // ---- used by the handler's helpers, on the connection's strand ----

  // The body of request number `request`, read only now that its handler
  // asks for it, within `limit` bytes and the read deadline.
  net::awaitable<base::Result<std::string>> read_body(uint64_t request, uint64_t limit) {
    if (request != requests_ || !in_handler_ || body_taken_) co_return base::fail("read body: not available");
    body_taken_ = true;
    RequestParser& p = *parser_;
    if (!p.is_done()) {
      // Refused before any of it is read.
      if (p.content_length() && *p.content_length() > limit) co_return base::fail(body_too_large_error());
      co_await stop_watch();
      if (watch_failed_) co_return base::fail("read body: connection closed");
      p.body_limit(limit);
      set_deadline(timeouts_.read);
      auto [ec, n] = co_await http::async_read(stream_, buffer_, p, kAwait);
      clear_deadline();
      if (ec == http::error::body_limit) co_return base::fail(body_too_large_error());
      if (ec) co_return base::fail("read body: " + ec.message());
      if (buffer_.size() == 0) start_watch();
    }
    co_return std::move(p.get().body());
  }

  net::awaitable<base::Status> start_events() {
    const auto& head = parser_->get();
    bool http11 = head.version() >= 11;
    http::response<http::empty_body> res{http::status::ok, head.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache, no-transform");
    // An HTTP/1.0 body has no chunks: it ends with the connection, which
    // therefore cannot be kept alive.
    if (http11) res.set(http::field::connection, "keep-alive");
    res.set("X-Accel-Buffering", "no");
    if (http11) res.chunked(true);
    http::response_serializer<http::empty_body> sr{res};
    events_ = head.method() == http::verb::head ? EventsForm::kHeaderOnly
              : http11                          ? EventsForm::kChunked
                                                : EventsForm::kUntilClose;
    set_deadline(timeouts_.write);
    auto [ec, n] = co_await http::async_write_header(stream_, sr, kAwait);
    clear_deadline();
    if (ec) co_return base::fail("write response: " + ec.message());
    count_stream();
    if (events_ == EventsForm::kHeaderOnly) {
      out_budget_.close();
      ctx_->cancel();  // nothing follows the header: the handler may stop
    } else {
      events_open_ = true;
    }
    co_return base::Status{};
  }

  // Any thread: bounds the event stream's queue; closed once a write failed.
  WriteBudget& out_budget() { return out_budget_; }

  // On the strand: queues one block of events, its bytes reserved in
  // out_budget() by the caller, and starts the writer unless one runs.
  void queue_block(std::string block) {
    if (!events_open_) {
      out_budget_.release(block.size());
      return;
    }
    out_bytes_ += block.size();
    out_.push_back(std::move(block));
    if (out_writing_) return;
    out_writing_ = true;
    net::co_spawn(executor(), [self = shared_from_this()] { return self->write_blocks(); }, net::detached);
  }

  net::awaitable<base::Result<std::unique_ptr<WebSocket>>> upgrade() {
    co_await stop_watch();
    upgraded_ = true;
    // Counted before the handshake answer goes out: a client that has its
    // answer finds the stream counted.
    count_stream();
    co_return co_await accept_websocket(stream_, parser_->get(), ctx_, server_.gate);
  }

  HttpServer::Impl& server() { return server_; }

  // Read by the sweep on another thread.
  bool past_deadline(Clock::time_point now) const {
    return now.time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
  }

  // From the sweep: the read or write under way has taken too long.
  void on_deadline() {
    if (upgraded_ || !past_deadline(Clock::now())) return;
    close_socket();
  }

  // Ends the connection from our side: its request context ends (which also
  // drops a WebSocket made from it) and its socket closes.
  void shut() {
    if (ctx_) ctx_->cancel();
    if (!upgraded_) close_socket();
  }

  // The stream this connection's handler opened ends with that handler.
  void uncount_stream() {
    if (!stream_counted_) return;
    stream_counted_ = false;
    server_.open_streams--;
  }

 private:
  void count_stream() {
    if (stream_counted_) return;
    stream_counted_ = true;
    server_.open_streams++;
  }

  enum class EventsForm { kNone, kChunked, kUntilClose, kHeaderOnly };

  net::awaitable<void> serve();
  net::awaitable<bool> read_head();
  net::awaitable<bool> write_answer(const Answer& a, bool head, bool keep_alive);
  template <class Buffers>
  net::awaitable<beast::error_code> send_now(const Buffers& parts);
  net::awaitable<void> end_events();

  // Writes what the event stream has queued, everything that is queued at
  // once in one write (one gather write, the blocks not copied), until the
  // queue is empty or a write fails.
  net::awaitable<void> write_blocks() {
    std::vector<std::string> pending;
    std::vector<net::const_buffer> buffers;
    while (!out_.empty() && events_open_) {
      pending.clear();
      buffers.clear();
      size_t bytes = out_bytes_;
      for (auto& b : out_) pending.push_back(std::move(b));
      for (const auto& b : pending) buffers.push_back(net::buffer(b));
      out_.clear();
      out_bytes_ = 0;
      set_deadline(timeouts_.write);
      beast::error_code ec;
      if (events_ == EventsForm::kChunked) {
        auto chunk = http::make_chunk(buffers);
        std::tie(ec, std::ignore) = co_await net::async_write(stream_, chunk, kAwait);
      } else {
        std::tie(ec, std::ignore) = co_await net::async_write(stream_, buffers, kAwait);
      }
      clear_deadline();
      out_budget_.release(bytes);
      if (ec) {
        events_open_ = false;
        ctx_->cancel();  // before the budget: a failed send finds it ended
        out_budget_.close();
      }
    }
    for (auto& b : out_) out_budget_.release(b.size());
    out_.clear();
    out_bytes_ = 0;
    out_writing_ = false;
    out_timer_.cancel();
  }

  // One byte read that stays pending while a handler runs: the only way to
  // learn that the client went away before we write to it. A byte that does
  // arrive is the start of the next request and stays in the buffer.
  void start_watch() {
    watch_pending_ = true;
    stream_.async_read_some(buffer_.prepare(1),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->on_watch(ec, n);
                            });
  }

  void on_watch(beast::error_code ec, size_t n) {
    buffer_.commit(n);
    if (ec) {
      // A watch we cancelled ourselves says nothing about the client.
      if (ec != net::error::operation_aborted) {
        watch_failed_ = true;
        if (ctx_) ctx_->cancel();
      }
    } else if (events_open_) {
      // An event stream has no next request: keep watching.
      buffer_.consume(buffer_.size());
      start_watch();
      return;
    }
    watch_pending_ = false;
    watch_timer_.cancel();
  }

  // Waits until the watch has ended.
  net::awaitable<void> wait_watch() {
    while (watch_pending_) {
      watch_timer_.expires_at(net::steady_timer::time_point::max());
      co_await watch_timer_.async_wait(kAwait);
    }
  }

  // Ends a pending watch; a byte it got stays in the buffer.
  net::awaitable<void> stop_watch() {
    if (!watch_pending_) co_return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    co_await wait_watch();
  }

  // Closes after the client's own end, reading and dropping what it still
  // sends (an unread body, the rest of a refused head) for a moment: closing
  // with unread bytes resets the connection, and the client may then lose
  // the answer it has not read yet.
  net::awaitable<void> linger_close() {
    if (stream_.socket().is_open()) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      set_deadline(std::min<std::chrono::milliseconds>(timeouts_.read, kLinger));
      size_t dropped = 0;
      while (!ec && dropped < kLingerBytes) {
        buffer_.clear();
        size_t n = 0;
        std::tie(ec, n) = co_await stream_.async_read_some(buffer_.prepare(kLingerRead), kAwait);
        dropped += n;
      }
      clear_deadline();
    }
    close_socket();
  }

  // The deadline of the read or write about to start; the sweep closes the
  // connection once it has passed, which fails that operation.
  void set_deadline(std::chrono::milliseconds d) {
    deadline_.store((Clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void clear_deadline() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

  void close_socket() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  HttpServer::Impl& server_;
  const HttpTimeouts timeouts_;
  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // The request being served; its head is read, its body maybe not yet.
  std::optional<RequestParser> parser_;
  base::ContextPtr ctx_;
  uint64_t requests_ = 0;    // number of the request being served
  bool in_handler_ = false;  // its handler is running
  bool body_taken_ = false;  // its handler asked for the body

  net::steady_timer watch_timer_;
  bool watch_pending_ = false;
  bool watch_failed_ = false;

  EventsForm events_ = EventsForm::kNone;  // the answer is an event stream
  bool events_open_ = false;  // ... with a body, its header went out and no write failed
  bool upgraded_ = false;     // the stream now belongs to a WebSocket
  bool stream_counted_ = false;  // in the server's open_streams

  // The event stream's write queue: strand only, but for the budget.
  std::deque<std::string> out_;
  size_t out_bytes_ = 0;
  bool out_writing_ = false;  // write_blocks() runs
  net::steady_timer out_timer_;  // wakes end_events() when the queue is written
  WriteBudget out_budget_;
};

// Reads the body for a handler; blocks its worker thread while the
// connection's strand reads.
class ConnBodyReader : public BodyReader {
 public:
  // `none`: the head said there is no body, and the strand is not asked.
  ConnBodyReader(std::weak_ptr<Connection> conn, uint64_t request, uint64_t limit, bool none)
      : conn_(std::move(conn)), request_(request), limit_(limit), none_(none) {}

  base::Result<std::string> read() override {
    if (none_) return std::string();
    auto conn = conn_.lock();
    if (!conn) return base::fail("read body: connection closed");
    return block_on(*conn->server().gate, conn->executor(), conn->read_body(request_, limit_));
  }

 private:
  // Weak: a handler may keep its request after the connection is gone.
  std::weak_ptr<Connection> conn_;
  const uint64_t request_;
  const uint64_t limit_;
  const bool none_;
};

class EventStreamImpl : public EventStream {
 public:
  explicit EventStreamImpl(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  // Queues the block and returns; waits only while the queue is over its
  // bound.
  base::Status send(std::string_view block) override {
    if (on_io_thread()) return base::fail("http: blocking call on an I/O thread");
    if (!conn_->out_budget().reserve(block.size())) return base::fail("event stream closed");
    bool posted = conn_->server().gate->run_if_open([&] {
      net::post(conn_->executor(), [conn = conn_, b = std::string(block)]() mutable {
        conn->queue_block(std::move(b));
      });
    });
    if (!posted) return base::fail("http: server stopped");
    return {};
  }

 private:
  std::shared_ptr<Connection> conn_;
};

// Lives for one request; used by the handler's worker thread while the
// connection's coroutine waits for it.
class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  Headers& headers() override { return answer_.headers; }

  void write(int status, std::string body) override {
    if (written_ || streaming_) return;
    written_ = true;
    answer_.status = status;
    answer_.body = std::move(body);
  }

  base::Result<std::unique_ptr<EventStream>> start_event_stream() override {
    if (written_ || streaming_) return base::fail("http: answer already given");
    streaming_ = true;
    auto st = block_on(*conn_->server().gate, conn_->executor(), conn_->start_events());
    if (!st) return std::unexpected(st.error());
    return std::unique_ptr<EventStream>(new EventStreamImpl(conn_));
  }

  base::Result<std::unique_ptr<WebSocket>> upgrade_websocket() override {
    if (written_ || streaming_) return base::fail("http: answer already given");
    streaming_ = true;
    return block_on(*conn_->server().gate, conn_->executor(), conn_->upgrade());
  }

  const Answer& answer() const { return answer_; }
  bool streaming() const { return streaming_; }

 private:
  std::shared_ptr<Connection> conn_;
  Answer answer_;
  bool written_ = false;
  bool streaming_ = false;
};

struct HandlerCall {
  const HandlerContext* server;
  const Handler* handler;
  std::shared_ptr<Request> req;
  std::shared_ptr<ConnWriter> writer;

  void operator()() const {
    try {
      (*handler)(*server, *req, *writer);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  }

  void fail(std::string_view what) const {
    // The path only: a query may carry a token.
    std::string_view path = std::string_view(req->target).substr(0, req->target.find('?'));
    base::logf("http: handler {}: {}", path, what);
    writer->write(500, "Internal Server Error\n");
  }
};

// The header as Beast's serializer writes it, in one piece. Writing a
// message through Beast walks its composed buffer sequence again on every
// partial write; a flat header and the body go out in one gather write.
template <class Body>
std::string header_bytes(http::response<Body>& res) {
  http::response_serializer<Body> sr{res};
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

// Sends what the socket takes at once, then the rest asynchronously. An
// answer usually fits the socket's buffer whole, and sending it here saves
// the round through the I/O loop that an asynchronous write's completion
// takes even when it finished at once.
template <class Buffers>
net::awaitable<beast::error_code> Connection::send_now(const Buffers& parts) {
  beast::error_code ec;
  size_t n = stream_.socket().write_some(parts, ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec) co_return ec;
  beast::buffers_suffix<Buffers> rest(parts);
  rest.consume(n);
  if (beast::buffer_bytes(rest) == 0) co_return ec;
  std::tie(ec, std::ignore) = co_await net::async_write(stream_, rest, kAwait);
  co_return ec;
}

net::awaitable<bool> Connection::write_answer(const Answer& a, bool head, bool keep_alive) {
  beast::error_code ec;
  const unsigned version = parser_->get().version();
  auto status = static_cast<http::status>(a.status);
  bool bodiless = http::to_status_class(status) == http::status_class::informational ||
                  status == http::status::no_content || status == http::status::not_modified;
  set_deadline(timeouts_.write);
  std::optional<std::string> direct;
  if ((head || !bodiless) && a.status >= 100 && a.status <= 999 &&
      (version == 10 || version == 11)) {
    direct = answer_header(a.status, http::obsolete_reason(status), version == 10, a.headers,
                           a.body.size(), keep_alive);
  }
  if (head) {
    std::string bytes;
    if (direct) {
      bytes = std::move(*direct);
    } else {
      http::response<http::empty_body> res{status, version};
      for (const auto& [k, v] : a.headers.entries()) res.insert(k, v);
      res.content_length(a.body.size());
      res.keep_alive(keep_alive);
      bytes = header_bytes(res);
    }
    std::tie(ec, std::ignore) = co_await net::async_write(stream_, net::buffer(bytes), kAwait);
  } else {
    if (direct) {
      std::array<net::const_buffer, 2> parts{net::buffer(*direct), net::buffer(a.body)};
      ec = co_await send_now(parts);
    } else {
      // The header prepare_payload() gives a body of this size, outside the
      // statuses that must not have one.
      http::response<http::empty_body> res{status, version};
      for (const auto& [k, v] : a.headers.entries()) res.insert(k, v);
      res.content_length(a.body.size());
      res.keep_alive(keep_alive);
      if (bodiless || res.chunked()) {  // Beast's own rules and framing apply
        http::response<http::string_body> full{status, version};
        for (const auto& [k, v] : a.headers.entries()) full.insert(k, v);
        full.body() = a.body;
        full.prepare_payload();
        full.keep_alive(keep_alive);
        std::tie(ec, std::ignore) = co_await http::async_write(stream_, full, kAwait);
      } else {
        std::string bytes = header_bytes(res);
        std::array<net::const_buffer, 2> parts{net::buffer(bytes), net::buffer(a.body)};
        std::tie(ec, std::ignore) = co_await net::async_write(stream_, parts, kAwait);
      }
    }
  }
  clear_deadline();
  if (ec) {
    base::logf("write response: {}", ec.message());
    co_return false;
  }
  co_return true;
}

// Reads the next request head: waits up to the idle deadline for its first
// byte, then up to the read deadline for the rest. False when the
// connection is done (the client left, a deadline passed, or the head was
// refused and answered).
net::awaitable<bool> Connection::read_head() {
  parser_.emplace();
  configure(*parser_);
  if (buffer_.size() == 0) {
    set_deadline(timeouts_.idle);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), kAwait);
    if (ec) co_return false;
    buffer_.commit(n);
  }
  // A head that came whole is parsed here: the asynchronous read would find
  // it in the buffer all the same, but only after a round through the I/O
  // loop.
  beast::error_code ec;
  size_t used = parser_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    set_deadline(timeouts_.read);
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream_, buffer_, *parser_, kAwait);
  }
  clear_deadline();
  if (!ec) co_return true;
  if (int status = head_error_status(ec)) {
    co_await write_answer(plain_answer(status, status == 431 ? kHeaderTooLargeBody : kBadRequestBody), false,
                          false);
  }
  co_return false;
}

// The end of an event stream once its handler has returned.
net::awaitable<void> Connection::end_events() {
  out_budget_.close();
  while (out_writing_) {
    out_timer_.expires_at(net::steady_timer::time_point::max());
    co_await out_timer_.async_wait(kAwait);
  }
  if (events_ != EventsForm::kChunked || !events_open_) co_return;
  events_open_ = false;
  set_deadline(timeouts_.write);
  co_await net::async_write(stream_, http::make_chunk_last(), kAwait);
  clear_deadline();
}

net::awaitable<void> Connection::serve() {
  const Router& router = *server_.router;
  const HandlerContext& server = *server_.server;
  while (true) {
    if (!co_await read_head()) co_return;
    const auto& head = parser_->get();
    bool keep_alive = head.keep_alive();
    bool head_only = head.method() == http::verb::head;

    auto req = std::make_shared<Request>();
    if (!fill_request(head, *req)) {
      co_await write_answer(plain_answer(400, kBadRequestBody), false, false);
      co_return;
    }

    Answer answer;
    auto match = router.match(req->method, req->segments);
    if (match.kind == RouteMatch::kNotFound) {
      answer = plain_answer(404, kNotFoundBody);
    } else if (match.kind == RouteMatch::kMethodNotAllowed) {
      answer = plain_answer(405, kMethodNotAllowedBody);
      answer.headers.set("Allow", match.allow);
    } else {
      req->path_params = std::move(match.params);
      ctx_ = base::Context::with_cancel(nullptr);
      req->ctx = ctx_;
      requests_++;
      body_taken_ = false;
      req->no_body = parser_->is_done();
      req->body_reader = std::make_shared<ConnBodyReader>(weak_from_this(), requests_,
                                                          match.route->body_limit, req->no_body);
      auto writer = std::make_shared<ConnWriter>(shared_from_this());
      HandlerCall call{&server, &match.route->handler, req, writer};
      in_handler_ = true;
      // A refused token, scope or missing body is answered here, without a
      // worker.
      bool refused = match.route->check && !match.route->check(server, *req, *writer);
      if (refused || match.route->on_io_thread) {
        if (!refused) call();
      } else {
        // A pipelined request already in the buffer is read next; watching
        // the socket then would wait for bytes that are not coming. Body
        // bytes still to come are no sign of anything: the watch starts
        // once the body is read.
        if (parser_->is_done() && buffer_.size() == 0) start_watch();
        co_await run_on_worker(*server_.pool, server_.gate, call);
      }
      in_handler_ = false;
      uncount_stream();
      ctx_->cancel();
      if (upgraded_) co_return;
      if (writer->streaming()) {
        co_await end_events();
        co_return;
      }
      answer = writer->answer();
    }

    // A body nobody read cannot be skipped without reading it: the
    // connection ends with this answer.
    if (!parser_->is_done()) keep_alive = false;
    if (!co_await write_answer(answer, head_only, keep_alive) || !keep_alive) co_return;
    set_deadline(timeouts_.idle);
    co_await wait_watch();
    if (watch_failed_ || !stream_.socket().is_open()) co_return;
  }
}

}  // namespace

template <class F>
void HttpServer::Impl::post_to_connections(F fn, bool only_past_deadline) {
  auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> chosen;
  {
    std::lock_guard lock(conns_mu);
    for (Connection* c : conns) {
      if (only_past_deadline && !c->past_deadline(now)) continue;
      if (auto held = c->weak_from_this().lock()) chosen.push_back(std::move(held));
    }
  }
  // Outside the lock: the last reference to a connection may go here, and
  // its destructor takes the lock.
  for (auto& c : chosen) {
    auto ex = c->executor();
    net::post(ex, [c = std::move(c), fn] { fn(*c); });
  }
}

net::awaitable<void> HttpServer::Impl::sweep_loop() {
  net::steady_timer timer(io);
  auto tick = sweep_tick(options.timeouts);
  while (!stopped) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return;
    post_to_connections([](Connection& c) { c.on_deadline(); }, true);
  }
}

HttpServer::Impl::~Impl() {

  std::vector<net::io_context*> all{&io};
  for (auto& x : extra_ios) all.push_back(x.get());
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::jthread> runners;
  for (auto* c : all) {
    c->restart();
    guards.push_back(net::make_work_guard(*c));
    runners.emplace_back([c] { run_io(*c); });
  }
  post_to_connections([](Connection& c) { c.shut(); }, false);
  pool.reset();  // waits for the handlers, which end as their connections close
  gate->close();
  guards.clear();
  for (auto* c : all) c->stop();
  for (auto& t : runners) t.join();
}

net::awaitable<void> HttpServer::Impl::accept_loop() {
  while (true) {
    auto [ec, socket] =
        co_await acceptor.async_accept(net::make_strand(io_for_next_connection()), kAwait);
    if (stopped) co_return;
    if (ec) {
      // Running out of descriptors passes; wait a little as the clients go.
      if (ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
          ec == net::error::no_buffer_space || ec == net::error::no_memory) {
        net::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(kAwait);
        continue;
      }
      accept_error = base::Error("accept tcp " + address + ": " + lower_first(ec.message()));
      io.stop();
      co_return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Answers are first sent straight away (Connection::send_now); the
    // asynchronous operations behave the same either way.
    socket.non_blocking(true, ignored);
    set_cloexec(socket.native_handle());
    auto conn = std::make_shared<Connection>(std::move(socket), *this);
    // The function object holds the connection until its coroutine runs,
    // which on another context's thread is after this loop has moved on.
    net::co_spawn(conn->executor(), [conn] { return conn->run(); }, net::detached);
  }
}

HeadRead read_request_head(std::string_view bytes, Request& req) {
  RequestParser parser;
  configure(parser);
  beast::error_code ec;
  while (!parser.is_header_done()) {
    size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more || (!ec && used == 0)) return HeadRead::kIncomplete;
    if (ec) return head_error_status(ec) == 431 ? HeadRead::kTooLarge : HeadRead::kBadRequest;
  }
  return fill_request(parser.get(), req) ? HeadRead::kComplete : HeadRead::kBadRequest;
}

base::Status raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(base::errno_error("getrlimit", errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(base::errno_error("setrlimit", errno));
  return {};
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

base::Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address,
                                                             HttpServerOptions options) {
  std::string where(address);
  auto failed = [&](std::string_view step, const beast::error_code& ec) {
    std::string msg = "listen tcp " + where + ": ";
    if (!step.empty()) msg += std::string(step) + ": ";
    return base::fail(msg + lower_first(ec.message()));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::fail("listen tcp " + where + ": missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool numeric = !port.empty() && port.size() <= 5 &&
                 std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric && std::stoi(port) > 65535) return base::fail("listen tcp " + where + ": invalid port");

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  for (int i = 1; i < options.io_threads; i++) {
    impl->extra_ios.push_back(std::make_unique<net::io_context>());
  }
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    unsigned short p = 0;
    if (numeric) {
      p = static_cast<unsigned short>(std::stoi(port));
    } else {
      tcp::resolver r(impl->io);
      auto res = r.resolve("", port, tcp::resolver::passive, ec);
      if (ec || res.empty()) return failed("", ec);
      p = res.begin()->endpoint().port();
    }
    ep = tcp::endpoint(tcp::v6(), p);
  } else {
    tcp::resolver r(impl->io);
    auto res = r.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || res.empty()) return failed("", ec);
    ep = res.begin()->endpoint();
  }

  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine: every IPv4 interface
    ep = tcp::endpoint(tcp::v4(), ep.port());
    acc.open(ep.protocol(), ec);
  }
  if (ec) return failed("socket", ec);
  set_cloexec(acc.native_handle());
  acc.set_option(net::socket_base::reuse_address(true), ec);
  if (ep.address().is_v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
  acc.bind(ep, ec);
  if (ec) return failed("bind", ec);
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  impl->address = format_endpoint(acc.local_endpoint());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const { return impl_->address; }

size_t HttpServer::open_streams() const { return impl_->open_streams.load(); }

base::Status HttpServer::serve(const HandlerContext& server, const Router& router) {
  Impl& s = *impl_;
  s.server = &server;
  s.router = &router;
  net::co_spawn(s.io, s.accept_loop(), net::detached);
  net::co_spawn(s.io, s.sweep_loop(), net::detached);
  std::vector<std::jthread> threads;
  {
    // Extra contexts have no work of their own between connections.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& x : s.extra_ios) {
      guards.push_back(net::make_work_guard(*x));
      threads.emplace_back([c = x.get()] { run_io(*c); });
    }
    run_io(s.io);
    for (auto& x : s.extra_ios) x->stop();
  }
  for (auto& t : threads) t.join();
  if (s.accept_error) return std::unexpected(*s.accept_error);
  if (!s.stopped) return base::fail("http: server stopped unexpectedly");
  return {};
}

void HttpServer::stop() {
  Impl& s = *impl_;
  s.stopped = true;
  net::post(s.io, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.io.stop();
  });
}

}  // namespace ostrel::server
