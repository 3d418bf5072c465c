// Clients of the agent's streaming routes for tests and benchmarks: a plain
// HTTP request, a server-sent-event reader and a WebSocket client. Each
// client runs its own I/O thread; every blocking call has a timeout, so a
// misbehaving server fails a test instead of hanging it.
//
// Beast stays inside stream_client.cpp; this header is free of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace testsupport {

using Fields = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

inline constexpr milliseconds kClientTimeout{10000};

struct HttpAnswer {
  int status = 0;
  Fields headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection to "host:port"; the whole answer.
base::Result<HttpAnswer> http_get(const std::string& address, const std::string& target,
                                  const Fields& headers = {}, milliseconds timeout = kClientTimeout);

// "GET target" whose answer is an event stream, read as it arrives.
class SseClient {
 public:
  // Connects and reads the answer's header; the body is then read in the
  // background.
  static base::Result<std::unique_ptr<SseClient>> open(const std::string& address,
                                                       const std::string& target,
                                                       const Fields& headers = {});
  ~SseClient();

  const HttpAnswer& answer() const;  // status and header fields (no body)

  // The next complete block (up to and including its blank line), or nothing
  // when none came in time or the stream ended.
  std::optional<std::string> next_block(milliseconds timeout = kClientTimeout);
  // Whether the server ended the stream (or the connection broke) by then.
  bool wait_ended(milliseconds timeout = kClientTimeout);
  // Drops the connection at once.
  void close();

  struct Impl;

 private:
  explicit SseClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client. While it reads, pings are answered (and counted).
class WsClient {
 public:
  struct Options {
    Fields headers;
    // False: nothing is read (so no ping is answered) until start_reading().
    bool read = true;
  };

  // Connects and upgrades; an upgrade that is refused is an error naming
  // the status.
  static base::Result<std::unique_ptr<WsClient>> connect(const std::string& address,
                                                         const std::string& target,
                                                         Options options);
  static base::Result<std::unique_ptr<WsClient>> connect(const std::string& address,
                                                         const std::string& target) {
    return connect(address, target, Options{});
  }
  ~WsClient();

  void start_reading();

  // The next data message; an error when none came in time ("timeout") or
  // the connection ended (then close_code() tells a close frame's status).
  base::Result<std::string> read(milliseconds timeout = kClientTimeout);
  // Whether the connection ended by then (messages not yet taken are kept).
  bool wait_ended(milliseconds timeout = kClientTimeout);
  std::optional<uint16_t> close_code() const;
  int pings() const;

  base::Status write_text(std::string_view text, milliseconds timeout = kClientTimeout);
  base::Status write_binary(std::string_view data, milliseconds timeout = kClientTimeout);
  // Sends a close frame (normal closure) and waits briefly for the answer.
  void close();
  // Drops the connection without a close frame.
  void drop();

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
