// A blocking HTTP/1.1 connection over plain sockets for tests and benchmarks
// that need more than one request per connection: keep-alive, HEAD, raw bytes,
// Content-Length and chunked bodies.
// Every read gives up after `timeout`, so a test never hangs on a silent server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared without regard to case), or "".
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

class HttpConnection {
 public:
  // `address` is "host:port" as the agent prints it (IPv4 only).
  explicit HttpConnection(const std::string& address,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends one request and reads its answer. A "Content-Length" header is added
  // for a non-empty body. nullopt when the connection fails or closes.
  std::optional<RawResponse> request(
      std::string_view method, std::string_view target,
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      std::string_view body = {});

  bool send_raw(std::string_view bytes);
  // Reads a status line and header block; the body is read unless `head`
  // or the answer is chunked and `stream` is set (then read_chunk()).
  std::optional<RawResponse> read_response(bool head = false, bool stream = false);
  // The next chunk of a chunked body; "" at its end; nullopt on failure.
  std::optional<std::string> read_chunk();
  // True when the server closed the connection (reads end of file) in time.
  bool closed_by_peer();
  void close();

 private:
  bool fill();  // reads more into buf_; false on end or error
  std::optional<std::string> read_line();
  std::optional<std::string> read_exact(size_t n);

  int fd_ = -1;
  std::string buf_;
};

}  // namespace testsupport
