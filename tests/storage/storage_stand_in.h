// The storage stand-in (storage_server.py) as tests and benchmarks drive it:
// started on 127.0.0.1 with a private folder, rules and throttle set through
// its control routes, and its request log read back as records. Header only,
// so that any test binary linking testsupport can use it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "tests/support/agent_process.h"
#include "tests/support/support.h"

namespace testsupport {

struct StoredRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  int64_t received = 0;   // body bytes read so far
  bool complete = false;  // the whole announced body arrived
  std::string sha256;     // of the bytes received (hex), once the body ended

  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
  }
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return "";
  }
};

class StorageStandIn {
 public:
  StorageStandIn() {
    std::filesystem::create_directories(folder());
    base::Command cmd;
    // Debian's interpreter when present: version-manager shims on PATH
    // cost a second per start.
    std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    cmd.argv = {python, std::string(LUMARIS_SOURCE_DIR) + "/tests/storage/storage_server.py",
                folder()};
    int out = -1;
    auto child = base::spawn_piped(cmd, nullptr, &out, nullptr);
    if (!child) return;
    child_ = std::move(*child);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out);
    if (text.starts_with("PORT=")) address_ = "127.0.0.1:" + text.substr(5, text.find('\n') - 5);
  }
  ~StorageStandIn() = default;  // the Child kills and reaps the server

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  std::string url(const std::string& path) const { return "http://" + address_ + path; }
  // Where a PUT to `path` was stored.
  std::string stored(const std::string& path) const {
    std::string name = path.substr(1);
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    return folder() + "/" + name;
  }

  // Answers requests to `path` (any method when `method` is "*") with
  // `status`, `body` and, when given, a Location header, instead of storing.
  bool rule(const std::string& path, int status, const std::string& body = "",
            const std::string& method = "*", const std::string& location = "") const {
    nlohmann::json r = {{"path", path}, {"method", method}, {"status", status}, {"body", body}};
    if (!location.empty()) r["location"] = location;
    return control("/_control/rule", r.dump());
  }
  bool throttle(int64_t bytes_per_sec) const {
    return control("/_control/throttle", nlohmann::json{{"bytes_per_sec", bytes_per_sec}}.dump());
  }
  bool reset() const { return control("/_control/reset", "{}"); }

  std::vector<StoredRequest> log() const {
    std::vector<StoredRequest> out;
    auto r = http_request(address_, "GET", "/_control/log");
    if (!r || r->status != 200) return out;
    for (const auto& e : nlohmann::json::parse(r->body)) {
      StoredRequest s;
      s.method = e["method"];
      s.path = e["path"];
      for (const auto& h : e["headers"]) s.headers.emplace_back(h[0], h[1]);
      s.received = e["received"];
      s.complete = e["complete"];
      s.sha256 = e["sha256"];
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  bool control(const std::string& path, const std::string& body) const {
    auto r = http_request(address_, "POST", path, {{"Content-Type", "application/json"}}, body);
    return r && r->status == 200;
  }
  std::string folder() const { return (dir_.path() / "objects").string(); }

  TempDir dir_;
  base::Child child_;
  std::string address_;
};

}  // namespace testsupport
