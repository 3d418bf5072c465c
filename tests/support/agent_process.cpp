// Starting and stopping the agent binary for tests, and its one-shot HTTP client.
#include "tests/support/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/support.h"

namespace testsupport {

namespace {

using SteadyClock = std::chrono::steady_clock;

int remaining_ms(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is available from a non-blocking fd into `out`; false at EOF.
bool drain(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EINTR;
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> dechunk(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    size_t len = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (len == 0) return out;
    if (pos + len > raw.size()) return std::nullopt;
    out.append(raw, pos, len);
    pos += len + 2;
  }
}

}  // namespace

std::optional<HttpResponse> http_request(const std::string& addr, const std::string& method,
                                         const std::string& target,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const std::string& body, std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  int port = std::stoi(addr.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<size_t>(n);
  }
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string raw;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int left = remaining_ms(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (!drain(fd, raw)) break;
  }
  ::close(fd);
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpResponse r;
  std::string head = raw.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t c = line.find(':');
    if (c != std::string::npos) {
      std::string v = line.substr(c + 1);
      v.erase(0, v.find_first_not_of(' '));
      r.headers[lower(line.substr(0, c))] = v;
    }
    pos = e + 2;
  }
  r.body = raw.substr(head_end + 4);
  if (lower(r.headers["transfer-encoding"]) == "chunked") {
    auto d = dechunk(r.body);
    if (!d) return std::nullopt;
    r.body = *d;
  }
  return r;
}

AgentProcess::AgentProcess(std::vector<std::string> env) {
  base::Command cmd;
  cmd.argv = {agent_binary()};
  cmd.env = std::move(env);
  auto child = base::spawn_piped(cmd, nullptr, &out_fd_, &err_fd_);
  if (!child) return;
  child_ = std::move(*child);
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (out_.find('\n') == std::string::npos) {
    pollfd p{out_fd_, POLLIN, 0};
    int left = remaining_ms(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) break;
    if (!drain(out_fd_, out_)) break;
  }
  constexpr std::string_view kPrefix = "OSTREL_AGENT_ADDR=";
  size_t nl = out_.find('\n');
  if (nl != std::string::npos && out_.rfind(kPrefix, 0) == 0) {
    addr_ = out_.substr(kPrefix.size(), nl - kPrefix.size());
  }
}

AgentProcess::~AgentProcess() {
  if (child_.pid() > 0 && !child_.reaped()) {
    child_.signal(SIGKILL);
    child_.wait();
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::optional<std::string> AgentProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (!child_.try_wait()) {
    if (SteadyClock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (out_fd_ >= 0) drain(out_fd_, out_);
  auto st = child_.exit_status();
  return st ? st->message() : std::string();
}

std::string AgentProcess::stderr_text() {
  if (err_fd_ >= 0) drain(err_fd_, err_);
  return err_;
}

}  // namespace testsupport
