// The listening socket and the connections behind it. Each connection is one
// coroutine on its own strand; I/O threads never run a blocking handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/router.h"
#include "server/server.h"

namespace ostrel::server {

// Deadlines of the frame's own reads and writes; past one the connection is
// closed. The agent uses the defaults; tests shorten them.
struct HttpTimeouts {
  // A request's header, from its first byte; its body, from when the handler
  // asks for it.
  std::chrono::milliseconds read{30000};
  // The first byte of the next request on a connection (of the first one too).
  std::chrono::milliseconds idle{120000};
  // Each write: a plain answer, or one block of an event stream. A client
  // that stops reading is dropped.
  std::chrono::milliseconds write{10000};
};

struct HttpServerOptions {
  // Each I/O thread runs a context of its own; connections are dealt out in turn.
  int io_threads = 1;
  HttpTimeouts timeouts;
};

// Largest request head (request line and header fields); a longer one is
// answered 431 and the connection closed.
inline constexpr uint32_t kHeaderLimit = 64 << 10;

// How a connection reads a request head from `bytes`, for the fuzz targets:
// on kComplete `req` holds its method, target and header fields.
enum class HeadRead { kIncomplete, kComplete, kBadRequest, kTooLarge };
HeadRead read_request_head(std::string_view bytes, Request& req);

// Raises the soft limit of open descriptors to the hard limit: each
// connection holds one, and the default soft limit is small.
base::Status raise_descriptor_limit();

class HttpServer {
 public:
  // Binds "host:port" ("[v6]:port"; an empty host binds every interface).
  // Errors read "listen tcp ADDRESS: CAUSE".
  static base::Result<std::unique_ptr<HttpServer>> listen(std::string_view address,
                                                          HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address: host and port joined by ":", an IPv6 host in
  // brackets, the port really bound.
  std::string address() const;

  // Event streams and WebSockets whose handler has not returned yet. A
  // stream that ended on a failed write or a deadline leaves the count.
  size_t open_streams() const;

  // Serves `router` with `server` until stop(); an error when accepting fails
  // for good. `server` and `router` must outlive the call.
  base::Status serve(const HandlerContext& server, const Router& router);
  // Ends serve(): stops accepting and the I/O threads. For tests.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::server
