// The window tests' page server: request reading, pages and reports.
#include "tests/desktop_window/page_server.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <optional>

#include "base/json.h"

namespace desktop_window {
namespace {

// Reads one request into `data` until the blank line after the headers and then Content-Length
// more bytes have arrived. It gives up on a 10-second silence, on end of input, or after 1000
// reads of at most 4096 bytes each.
bool read_request(int fd, std::string& method, std::string& path, std::string& body) {
  std::string data;
  char buf[4096];
  size_t header_end = std::string::npos;
  size_t length = 0;
  // The check comes before each read, so a request that is already complete ends the loop without
  // waiting on the socket again.
  for (int rounds = 0; rounds < 1000; rounds++) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = data.substr(0, header_end);
        // The header search runs on a lowercased copy, so "Content-Length" is found however the
        // client cases it.
        for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        auto cl = head.find("content-length:");
        // The 15 skips "content-length:", and stoul skips the spaces after it: "content-length:
        // 42" gives 42.
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 15));
      }
    }
    // Example: headers ending at 100 with length 42 need at least 146 bytes, the 4 counting the
    // "\r\n\r\n".
    if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  if (header_end == std::string::npos) return false;
  // The request line "GET /a?b HTTP/1.1" splits at its first two spaces into "GET" and "/a?b".
  size_t sp1 = data.find(' ');
  size_t sp2 = data.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  method = data.substr(0, sp1);
  path = data.substr(sp1 + 1, sp2 - sp1 - 1);
  // Only `length` bytes are taken, so anything sent after the body is dropped.
  body = data.substr(header_end + 4, length);
  return true;
}

void answer(int fd, int status, const std::string& type, const std::string& body) {
  // Only 200 and 204 get their own reason; every other status is sent as "Not Found".
  std::string reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                     "Content-Type: " + type + "\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                     "Cache-Control: no-store\r\n" +
                     "Access-Control-Allow-Origin: *\r\n" +
                     "Connection: close\r\n\r\n";
  testsupport::send_all(fd, head + body);
}

}  // namespace

PageServer::PageServer(std::map<std::string, std::string> pages, std::vector<int> ports)
    : pages_(std::move(pages)) {
  // A port that fails to bind only sets error_, keeping the last failure's message, while the
  // ports that did bind go on serving.
  for (int port : ports) {
    // A connection of its own each: WebKit opens spare connections that send
    // nothing for a while, and one at a time they would hold up the pages'
    // requests and reports behind them.
    auto server = testsupport::LocalServer::tcp(port, testsupport::LocalServer::Threads::kPerConnection,
                                                [this](int fd) { handle(fd); });
    if (server) {
      servers_.push_back(std::move(*server));
    } else {
      error_ = server.error().message();
    }
  }
}

PageServer::~PageServer() {
  for (auto& server : servers_) server->stop();
}

void PageServer::handle(int fd) {
  std::string method, target, body;
  if (!read_request(fd, method, target, body)) return;
  // The query is cut off for page lookup and counting; targets_ still keeps the whole target.
  std::string path = target.substr(0, target.find('?'));
  if (method == "POST" && path == "/report") {
    auto v = base::json::parse(body, base::json::Extent::kWholeText);
    // A report without a string "k" is not recorded, but it still gets its 204, so the page's
    // fetch resolves.
    if (v && v->is_object() && v->contains("k") && (*v)["k"].is_string()) {
      std::lock_guard lock(mu_);
      // The value is kept as its JSON text, or "null" without a "v". Equal keys stay in arrival
      // order.
      reports_.emplace((*v)["k"].get<std::string>(), v->contains("v") ? (*v)["v"].dump() : "null");
      cv_.notify_all();
    }
    answer(fd, 204, "text/plain", "");
    return;
  }
  if (method == "OPTIONS") {
    answer(fd, 204, "text/plain", "");
    return;
  }
  // Every request other than POST /report and OPTIONS is counted and answered like a GET.
  std::optional<std::string> page;
  {
    std::lock_guard lock(mu_);
    gets_[path]++;
    targets_.emplace(path, target);
    // The page is copied under the lock so set_page may change pages_ meanwhile; the answer is
    // sent outside the lock.
    if (auto it = pages_.find(path); it != pages_.end()) page = it->second;
    cv_.notify_all();
  }
  if (!page) {
    answer(fd, 404, "text/plain", "not found");
  } else {
    answer(fd, 200, "text/html; charset=utf-8", *page);
  }
}

std::optional<std::string> PageServer::wait_report(const std::string& key,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return reports_.count(key) > 0; })) return std::nullopt;
  // lower_bound finds the earliest of the equal keys, which is the first report that arrived.
  return reports_.lower_bound(key)->second;  // the first one that arrived
}

size_t PageServer::count(const std::string& key) {
  std::lock_guard lock(mu_);
  return reports_.count(key);
}

size_t PageServer::gets(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = gets_.find(path);
  return it == gets_.end() ? 0 : it->second;
}

std::vector<std::string> PageServer::targets(const std::string& path) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto [it, end] = targets_.equal_range(path); it != end; ++it) out.push_back(it->second);
  return out;
}

void PageServer::set_page(const std::string& path, const std::string& html) {
  std::lock_guard lock(mu_);
  // Because "" removes the path, an empty page cannot be served; the next request for it gets 404.
  if (html.empty()) {
    pages_.erase(path);
  } else {
    pages_[path] = html;
  }
}

void PageServer::clear() {
  std::lock_guard lock(mu_);
  // pages_ is left as it is, so pages added with set_page outlast clear().
  reports_.clear();
  gets_.clear();
  targets_.clear();
}

}  // namespace desktop_window
