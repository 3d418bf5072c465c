// The SSE and WebSocket test clients (Beast).
#include "tests/support/net/stream_client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters are folded, which is enough for HTTP field names.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

base::Status connect_socket(beast::tcp_stream& stream, const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::fail("address without port: " + address);
  tcp::resolver resolver(stream.get_executor());
  beast::error_code ec;
  auto endpoints = resolver.resolve(address.substr(0, colon), address.substr(colon + 1), ec);
  if (ec) return base::fail("resolve " + address + ": " + ec.message());
  stream.connect(endpoints, ec);
  if (ec) return base::fail("connect " + address + ": " + ec.message());
  return {};
}

template <class Message>
Fields fields_of(const Message& m) {
  Fields out;
  // Fields are copied in message order, and repeated names are kept as separate entries.
  for (const auto& f : m) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// Runs the io_context on this thread until its work is done or `timeout`
// passes; false on the timeout.
bool run_until_done(net::io_context& ioc, milliseconds timeout, const bool& done) {
  // run and run_for leave the io_context stopped once they run out of work, so restart is needed
  // before every run.
  ioc.restart();
  ioc.run_for(timeout);
  // done is set only by the final completion handler. If run_for returned on the time limit first,
  // done is still false.
  return done;
}

}  // namespace

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The match ignores case and returns the first field with that name.
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

base::Result<HttpAnswer> http_get(const std::string& address, const std::string& target,
                                  const Fields& headers, milliseconds timeout) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  if (auto st = connect_socket(stream, address); !st) return std::unexpected(st.error());
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, address);
  for (const auto& [k, v] : headers) req.set(k, v);
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  beast::error_code result;
  bool done = false;
  // The stream's own expiry fails the pending operation with a timeout error. run_until_done gets
  // 500 ms more, so that error is normally what gets reported.
  stream.expires_after(timeout);
  http::async_write(stream, req, [&](beast::error_code ec, size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    http::async_read(stream, buffer, res, [&](beast::error_code ec2, size_t) {
      result = ec2;
      done = true;
    });
  });
  // Until a handler sets done, the read chains off the write's handler, so both must finish within
  // this run.
  if (!run_until_done(ioc, timeout + milliseconds(500), done)) return base::fail("http get: timeout");
  if (result) return base::fail("http get: " + result.message());
  return HttpAnswer{static_cast<int>(res.result_int()), fields_of(res), res.body()};
}

// ---- server-sent events ---------------------------------------------------

struct SseClient::Impl {
  net::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  HttpAnswer answer;
  // The parser holds only a reference to its chunk callback, so the callback is kept here for as
  // long as the parser lives.
  std::function<std::uint64_t(std::uint64_t, beast::string_view, beast::error_code&)> on_body;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  // mu guards body, taken and ended. They are filled on the I/O thread and read by next_block and
  // wait_ended.
  std::string body;  // decoded body; bytes before `taken` were handed out
  size_t taken = 0;
  bool ended = false;

  void read_more() {
    // Each read feeds decoded chunk data to on_body. The chain ends on the first error, including
    // the one that close() causes, or when the parser reports the message done.
    http::async_read_some(stream, buffer, parser, [this](beast::error_code ec, size_t) {
      if (ec || parser.is_done()) {
        std::lock_guard lock(mu);
        ended = true;
        cv.notify_all();
        return;
      }
      read_more();
    });
  }
};

SseClient::SseClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SseClient::~SseClient() {
  close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<std::unique_ptr<SseClient>> SseClient::open(const std::string& address,
                                                         const std::string& target,
                                                         const Fields& headers) {
  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;
  if (auto st = connect_socket(c.stream, address); !st) return std::unexpected(st.error());
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, address);
  for (const auto& [k, v] : headers) req.set(k, v);

  beast::error_code result;
  bool done = false;
  http::async_write(c.stream, req, [&](beast::error_code ec, size_t) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    http::async_read_header(c.stream, c.buffer, c.parser, [&](beast::error_code ec2, size_t) {
      result = ec2;
      done = true;
    });
  });
  // The header is read synchronously on the caller's thread, before the background thread exists.
  if (!run_until_done(c.ioc, kClientTimeout, done)) return base::fail("sse open: timeout");
  if (result) return base::fail("sse open: " + result.message());
  const auto& head = c.parser.get();
  c.answer.status = static_cast<int>(head.result_int());
  c.answer.headers = fields_of(head);

  // The parser's default body limit is lifted so a long-running stream is not cut off with an
  // error.
  c.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // The parser keeps a reference to the callback, so it lives in Impl.
  c.on_body = [&c](std::uint64_t, beast::string_view data, beast::error_code&) -> std::uint64_t {
    std::lock_guard lock(c.mu);
    c.body.append(data.data(), data.size());
    c.cv.notify_all();
    // Returning the full size tells the parser that every byte of the chunk was consumed.
    return data.size();
  };
  c.parser.on_chunk_body(c.on_body);
  c.ioc.restart();
  c.read_more();
  // The thread runs until the read chain stops, meaning the stream ended or broke, and no work is
  // left.
  c.thread = std::thread([&c] { c.ioc.run(); });
  return std::unique_ptr<SseClient>(new SseClient(std::move(impl)));
}

const HttpAnswer& SseClient::answer() const { return impl_->answer; }

std::optional<std::string> SseClient::next_block(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  size_t end = std::string::npos;
  std::string& body = impl_->body;
  size_t& taken = impl_->taken;
  impl_->cv.wait_for(lock, timeout, [&] {
    end = body.find("\n\n", taken);
    // The predicate also records where the block ends, so a wakeup caused by new data needs no
    // second search.
    return end != std::string::npos || impl_->ended;
  });
  // This covers the case where the wait ended because the stream ended: a complete block may still
  // be buffered.
  if (end == std::string::npos) end = body.find("\n\n", taken);
  if (end == std::string::npos) return std::nullopt;
  // For body "a\n\nb" with taken 0, end is 1, the block is "a\n\n" and taken becomes 3. Since 3*2
  // >= 4, the body is trimmed to "b" and taken is reset to 0.
  std::string block = body.substr(taken, end + 2 - taken);
  taken = end + 2;
  // Dropped once half the buffer is taken, not per block: erasing the front
  // of a large write block by block moves the rest of it each time.
  if (taken * 2 >= body.size()) {
    body.erase(0, taken);
    taken = 0;
  }
  return block;
}

bool SseClient::wait_ended(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

void SseClient::close() {
  Impl* c = impl_.get();
  // The shutdown runs on the I/O thread, since the stream is used only there. The pending read
  // then fails and marks the stream ended.
  net::post(c->ioc, [c] {
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.socket().close(ignored);
  });
}

// ---- WebSocket --------------------------------------------------------------

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  // The guard keeps ioc.run() alive even when nothing is being read, so writes and closes posted
  // later still run.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<int> pings{0};
  // reading is only touched on the I/O thread, so it needs no lock.
  bool reading = false;  // on the I/O thread

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool ended = false;
  std::optional<uint16_t> code;

  void read_loop() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      std::lock_guard lock(mu);
      if (ec) {
        ended = true;
        // Only a received close frame has a reason; other errors leave code empty.
        if (ec == websocket::error::closed) code = ws.reason().code;
        cv.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      // The buffer is emptied so the next message starts clean.
      buffer.consume(buffer.size());
      cv.notify_all();
      read_loop();
    });
  }

  void start_reading() {
    if (reading) return;
    reading = true;
    read_loop();
  }

  void drop_now() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    std::lock_guard lock(mu);
    // With no read pending, no read handler will report the end, so it is marked here.
    if (!reading) ended = true;
    cv.notify_all();
  }

  base::Status write(std::string_view data, bool binary, milliseconds timeout) {
    // The promise and the copy are shared with the handlers, so a write still in flight after a
    // timeout writes from live memory and has somewhere to report.
    auto promise = std::make_shared<std::promise<beast::error_code>>();
    auto future = promise->get_future();
    auto copy = std::make_shared<std::string>(data);
    net::post(ioc, [this, copy, promise, binary] {
      ws.binary(binary);
      ws.async_write(net::buffer(*copy), [copy, promise](beast::error_code ec, size_t) {
        promise->set_value(ec);
      });
    });
    if (future.wait_for(timeout) != std::future_status::ready) return base::fail("ws write: timeout");
    auto ec = future.get();
    if (ec) return base::fail("ws write: " + ec.message());
    return {};
  }
};

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  Impl* c = impl_.get();
  // drop_now runs on the I/O thread. Releasing the guard then lets run() return once the read
  // chain ends, so join does not wait forever.
  net::post(c->ioc, [c] { c->drop_now(); });
  c->work.reset();
  if (c->thread.joinable()) c->thread.join();
}

base::Result<std::unique_ptr<WsClient>> WsClient::connect(const std::string& address,
                                                          const std::string& target,
                                                          Options options) {
  auto impl = std::make_shared<Impl>();
  Impl& c = *impl;
  if (auto st = connect_socket(beast::get_lowest_layer(c.ws), address); !st) {
    return std::unexpected(st.error());
  }
  c.ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  // Beast answers pings itself while a read is in progress; this callback only counts them.
  c.ws.control_callback([&c](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) c.pings++;
  });
  websocket::response_type res;
  beast::error_code result;
  bool done = false;
  // The handshake runs on the caller's thread, before the work guard and the I/O thread exist.
  c.ws.async_handshake(res, address, target, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  if (!run_until_done(c.ioc, kClientTimeout, done)) return base::fail("ws handshake: timeout");
  if (result) {
    return base::fail("ws handshake: " + result.message() + " (status " +
                      std::to_string(res.result_int()) + ")");
  }
  // The restart is needed because run_for left the context stopped after the handshake.
  c.ioc.restart();
  c.work.emplace(c.ioc.get_executor());
  if (options.read) c.start_reading();
  c.thread = std::thread([&c] { c.ioc.run(); });
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

void WsClient::start_reading() {
  Impl* c = impl_.get();
  net::post(c->ioc, [c] { c->start_reading(); });
}

base::Result<std::string> WsClient::read(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->ended; });
  if (!impl_->messages.empty()) {
    std::string m = std::move(impl_->messages.front());
    impl_->messages.pop_front();
    return m;
  }
  // Messages that were already queued are still returned before the end is reported.
  if (impl_->ended) return base::fail("ws read: connection ended");
  return base::fail("ws read: timeout");
}

bool WsClient::wait_ended(milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

std::optional<uint16_t> WsClient::close_code() const {
  std::lock_guard lock(impl_->mu);
  return impl_->code;
}

int WsClient::pings() const { return impl_->pings; }

base::Status WsClient::write_text(std::string_view text, milliseconds timeout) {
  return impl_->write(text, false, timeout);
}

base::Status WsClient::write_binary(std::string_view data, milliseconds timeout) {
  return impl_->write(data, true, timeout);
}

void WsClient::close() {
  Impl* c = impl_.get();
  net::post(c->ioc, [c] {
    // If a read is pending, the read's handler reports the end when the close answer arrives;
    // otherwise this handler marks it.
    c->ws.async_close(websocket::close_code::normal, [c](beast::error_code) {
      std::lock_guard lock(c->mu);
      if (!c->reading) c->ended = true;
      c->cv.notify_all();
    });
  });
  // The wait is short, so a server that never answers the close holds this up for only two
  // seconds.
  wait_ended(milliseconds(2000));
}

void WsClient::drop() {
  Impl* c = impl_.get();
  net::post(c->ioc, [c] { c->drop_now(); });
}

}  // namespace testsupport
