// A stand-in for the update server in the updater tests: plain HTTP on
// 127.0.0.1 at a free port, one thread per connection, answers set per path.
// An answer can stall after part of its body until release_stalls() or the
// server's end, to stand for a server that accepts and then stops sending.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tests/support/local_server.h"

namespace testsupport {

class UpdateServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;  // send headers and half the body, then wait
  };

  UpdateServer() {
    auto server = LocalServer::tcp(0, LocalServer::Threads::kPerConnection, [this](int fd) { serve(fd); });
    if (!server) throw std::runtime_error("update server: " + server.error().message());
    server_ = std::move(*server);
  }

  ~UpdateServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
  }

  std::string url(const std::string& path) const { return "http://" + server_->address() + path; }
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string accept_header(const std::string& path) {
    std::lock_guard lock(mu_);
    return accept_[path];
  }
  void release_stalls() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  // One request and its answer; the server closes the connection after.
  void serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    if (auto sp = req.find(' '); sp != std::string::npos) {
      path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    }
    Answer a{404, "not found", false};
    {
      std::lock_guard lock(mu_);
      hits_[path]++;
      auto h = req.find("\r\nAccept: ");
      if (h != std::string::npos) accept_[path] = req.substr(h + 10, req.find("\r\n", h + 2) - h - 10);
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
    if (a.status != 204) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
    head += "\r\n";
    if (a.stall) {
      send_all(fd, head + a.body.substr(0, a.body.size() / 2));
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_ || stopping_; });
    } else {
      send_all(fd, head + (a.status == 204 ? "" : a.body));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::string> accept_;

  std::unique_ptr<LocalServer> server_;  // last: its threads use everything above
};

}  // namespace testsupport
