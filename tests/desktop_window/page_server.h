// A small HTTP server for the window tests: serves fixed pages on 127.0.0.1
// and records what the pages report back with POST /report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/local_server.h"

namespace desktop_window {

class PageServer {
 public:
  // `pages` maps a path (without query) to an HTML document. Any other GET
  // answers 404. Listens on every port of `ports`, each connection on a
  // thread of its own.
  PageServer(std::map<std::string, std::string> pages, std::vector<int> ports);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // False when a port could not be bound (what failed is in error()).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The body of the first report whose key is `key` ({"k": key, "v": ...}
  // posted by a page: the text of "v"), waiting up to `timeout`.
  std::optional<std::string> wait_report(const std::string& key,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many reports with `key` arrived so far.
  size_t count(const std::string& key);
  // How many GET requests asked for `path`.
  size_t gets(const std::string& path);
  // The request targets, as sent, of the GETs of `path`, in order.
  std::vector<std::string> targets(const std::string& path);
  // Serves `html` at `path` from now on; "" takes the page away.
  void set_page(const std::string& path, const std::string& html);
  // Forgets every report and request (between runs of the app).
  void clear();

 private:
  void handle(int fd);

  std::string error_;

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::multimap<std::string, std::string> reports_;
  std::map<std::string, size_t> gets_;
  std::multimap<std::string, std::string> targets_;
  std::map<std::string, std::string> pages_;

  // Last, so they stop before what their threads use goes.
  std::vector<std::unique_ptr<testsupport::LocalServer>> servers_;
};

}  // namespace desktop_window
