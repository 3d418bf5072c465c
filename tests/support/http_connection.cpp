// The keep-alive HTTP/1.1 test connection.
#include "tests/support/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"

namespace testsupport {

std::string RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, name)) return v;
  }
  return {};
}

bool RawResponse::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equal_fold_ascii(k, name)) return true;
  }
  return false;
}

HttpConnection::HttpConnection(const std::string& address, std::chrono::milliseconds timeout) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConnection::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpConnection::fill() {
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> HttpConnection::read_line() {
  while (true) {
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<std::string> HttpConnection::read_exact(size_t n) {
  while (buf_.size() < n) {
    if (!fill()) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::optional<RawResponse> HttpConnection::request(
    std::string_view method, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  if (fd_ < 0) return std::nullopt;
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!send_raw(req)) return std::nullopt;
  return read_response(method == "HEAD");
}

std::optional<RawResponse> HttpConnection::read_response(bool head, bool stream) {
  auto status_line = read_line();
  if (!status_line || status_line->size() < 12) return std::nullopt;
  RawResponse r;
  r.status = std::stoi(status_line->substr(9, 3));
  while (true) {
    auto line = read_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line->substr(0, colon), value);
  }
  if (head) return r;
  if (base::equal_fold_ascii(r.header("Transfer-Encoding"), "chunked")) {
    if (stream) return r;
    while (true) {
      auto chunk = read_chunk();
      if (!chunk) return std::nullopt;
      if (chunk->empty()) break;
      r.body += *chunk;
    }
    return r;
  }
  if (r.has_header("Content-Length")) {
    auto body = read_exact(std::stoul(r.header("Content-Length")));
    if (!body) return std::nullopt;
    r.body = *body;
  }
  return r;
}

std::optional<std::string> HttpConnection::read_chunk() {
  auto size_line = read_line();
  if (!size_line) return std::nullopt;
  size_t size = std::stoul(*size_line, nullptr, 16);
  auto data = read_exact(size);
  if (!data || !read_line()) return std::nullopt;
  return data;
}

bool HttpConnection::closed_by_peer() {
  if (!buf_.empty()) return false;
  char c;
  return ::recv(fd_, &c, 1, 0) == 0;
}

}  // namespace testsupport
