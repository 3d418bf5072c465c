// The listening socket and the connections behind it. Each connection is one
// coroutine on its own strand; I/O threads never run a blocking handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/router.h"
#include "server/server.h"

namespace ostrel::server {

struct HttpServerOptions {
  // Each I/O thread runs a context of its own; connections are dealt out in turn.
  int io_threads = 1;
  // Largest request body read whole before the handler runs.
  uint64_t body_limit = 256ull << 20;
};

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

  // Serves `router` with `server` until stop(); an error when accepting fails
  // for good. `server` and `router` must outlive the call.
  base::Status serve(const Server& server, const Router& router);
  // Ends serve(): stops accepting and the I/O threads. For tests.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::server
