// Shared by the two translation units that use Beast (http_server.cpp and
// websocket.cpp); nothing else includes it, so Beast stays out of the rest.
#pragma once

#include <future>
#include <memory>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/context.h"
#include "base/error.h"
#include "server/http.h"

namespace ostrel::server::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

inline constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// Lets threads outside the I/O threads hand work to the io_context only while
// it exists: the server closes the gate before destroying it.
class IoGate {
 public:
  template <class F>
  bool run_if_open(F&& f) {
    std::shared_lock lock(mu_);
    if (!open_) return false;
    f();
    return true;
  }
  void close() {
    std::unique_lock lock(mu_);
    open_ = false;
  }

 private:
  std::shared_mutex mu_;
  bool open_ = true;
};

// True on the threads that run the io_context.
bool on_io_thread();
void mark_io_thread();

// Runs `aw` on `ex` and blocks the calling thread until it completes. Refused
// on an I/O thread (it would wait for itself) and after the server is gone.
template <class T>
T block_on(IoGate& gate, const net::any_io_executor& ex, net::awaitable<T> aw) {
  if (on_io_thread()) return base::fail("http: blocking call on an I/O thread");
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  bool started = gate.run_if_open([&] {
    net::co_spawn(ex, std::move(aw), [promise](std::exception_ptr e, T value) {
      if (e) {
        promise->set_value(base::fail("http: connection task failed"));
      } else {
        promise->set_value(std::move(value));
      }
    });
  });
  if (!started) return base::fail("http: server stopped");
  promise.reset();
  try {
    return future.get();
  } catch (const std::future_error&) {  // the io_context went away first
    return base::fail("http: server stopped");
  }
}

// Turns `stream`, on which `req` was read, into a WebSocket (the stream is
// moved from). `ctx` ends when the connection does. Arguments are references:
// g++ 12 may destroy a by-value argument of a coroutine call inside co_await
// twice.
net::awaitable<base::Result<std::unique_ptr<WebSocket>>> accept_websocket(
    beast::tcp_stream& stream, const http::request<http::string_body>& req,
    const base::ContextPtr& ctx, const std::shared_ptr<IoGate>& gate);

}  // namespace ostrel::server::detail
