// A stand-in app and window for the tests of the tray, the menu and the
// callbacks: it records every window and app operation in order.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/app_control.h"

namespace ostrel::lib::testing {

class FakeWindow : public WindowControl {
 public:
  // Operations made to fail ("show", "hide", "unminimize", "focus",
  // "is_visible", "navigate", "evaluate"); they are recorded all the same.
  std::set<std::string> failing;
  bool visible = false;
  std::vector<std::string> log;

  base::Status show() override { return op("show", [&] { visible = true; }); }
  base::Status hide() override { return op("hide", [&] { visible = false; }); }
  base::Status unminimize() override { return op("unminimize", [] {}); }
  base::Status focus() override { return op("focus", [] {}); }
  base::Result<bool> is_visible() override {
    log.push_back("is_visible");
    if (failing.contains("is_visible")) return base::fail("is_visible failed");
    return visible;
  }
  base::Status navigate(const std::string& url) override { return op("navigate " + url, [] {}); }
  base::Status evaluate(const std::string& script) override { return op("evaluate " + script, [] {}); }

 private:
  base::Status op(const std::string& entry, const std::function<void()>& effect) {
    log.push_back(entry);
    if (failing.contains(entry.substr(0, entry.find(' ')))) return base::fail(entry + " failed");
    effect();
    return {};
  }
};

class FakeApp : public AppControl {
 public:
  FakeWindow window;
  bool has_window = true;
  // App-level operations: "check_for_updates", "quit 0".
  std::vector<std::string> log;

  WindowControl* main_window() override { return has_window ? &window : nullptr; }
  void run_on_main(std::function<void()> job) override {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(job));
  }
  void check_for_updates() override { log.push_back("check_for_updates"); }
  void quit(int status) override { log.push_back("quit " + std::to_string(status)); }

  // Test thread: runs the jobs posted so far; answers how many ran.
  size_t run_posted() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(pending_);
    }
    for (auto& job : jobs) job();
    return jobs.size();
  }
  size_t posted() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> pending_;  // guarded by mu_
};

}  // namespace ostrel::lib::testing
