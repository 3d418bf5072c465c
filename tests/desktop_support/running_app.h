// For the tests that run the real ostrel-desktop: a private Xvfb display,
// the app's environment on it, and the app as a child whose standard error
// is kept for failure messages.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/desktop_window/xvfb.h"
#include "tests/support/support.h"

namespace desktop_support {

// Xvfb on a display number of its own choosing, without TCP.
class Xvfb {
 public:
  Xvfb() { display_ = desktop_window::start_xvfb(&child_); }
  ~Xvfb() {
    if (child_.pid() > 0) {
      child_.signal(SIGTERM);  // lets it remove its lock file and socket
      child_.wait();
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", or "" when it did not start.
  const std::string& display() const { return display_; }

 private:
  base::Child child_;
  std::string display_;
};

// The app's environment: `display`, the folders under `dir` (home, config,
// data, cache, run) and nothing else from ours (no proxy, no session bus).
inline std::vector<std::string> app_env(const std::filesystem::path& dir, const std::string& display,
                                        const std::string& site) {
  const char* path = getenv("PATH");
  return {
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "HOME=" + (dir / "home").string(),
      "DISPLAY=" + display,
      "LUMARIS_SITE=" + site,
      "XDG_CONFIG_HOME=" + (dir / "config").string(),
      "XDG_DATA_HOME=" + (dir / "data").string(),
      "XDG_CACHE_HOME=" + (dir / "cache").string(),
      "XDG_RUNTIME_DIR=" + (dir / "run").string(),
      // A bus that is not there: nothing may start a session bus for the app.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
      // The session PATH comes from a stand-in, not the user's shell.
      "SHELL=" LUMARIS_SOURCE_DIR "/tests/fake_login_shell/login_shell",
  };
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testsupport::read_file(entry.path() / "stat");
    size_t close = stat.rfind(')');
    int ppid = 0;
    // After the command: " S PPID ..."
    if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// A started app. Ending it (SIGTERM, then SIGKILL after 10 s) also reaps the
// web view's helpers, which come back to the test as their subreaper.
class RunningApp {
 public:
  RunningApp(const std::vector<std::string>& argv, std::vector<std::string> env, std::string dir = "") {
    base::Command cmd;
    cmd.argv = argv;
    cmd.env = std::move(env);
    cmd.dir = std::move(dir);
    int err = -1;
    auto child = base::spawn_piped(cmd, nullptr, nullptr, &err);
    if (!child) {
      ADD_FAILURE() << "start " << argv[0] << ": " << child.error().message();
      return;
    }
    child_ = std::move(*child);
    // The app's helper processes share the pipe: read until told to stop.
    reader_ = std::jthread([this, err](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested()) {
        pollfd p{err, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(err, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        stderr_.append(buf, static_cast<size_t>(n));
      }
      ::close(err);
    });
  }
  ~RunningApp() { stop(); }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  bool running() { return child_.pid() > 0 && !child_.try_wait(); }
  pid_t pid() const { return child_.pid(); }
  void signal(int sig) { child_.signal(sig); }
  // Waits up to `timeout` for the app to end on its own.
  bool wait_exit(std::chrono::milliseconds timeout) {
    return testsupport::poll_until([&] { return child_.try_wait(); }, timeout);
  }
  std::optional<base::Error> exit_status() const { return child_.exit_status(); }

  void stop() {
    if (child_.pid() > 0 && !child_.reaped()) {
      std::vector<pid_t> helpers = children_of(child_.pid());
      child_.signal(SIGTERM);
      if (!wait_exit(std::chrono::seconds(10))) child_.signal(SIGKILL);
      child_.wait();
      for (pid_t h : helpers) {
        auto reaped = [h] { return ::waitpid(h, nullptr, WNOHANG) != 0; };
        if (!testsupport::poll_until(reaped, std::chrono::seconds(10))) {
          ::kill(h, SIGKILL);
          ::waitpid(h, nullptr, 0);
        }
      }
    }
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
  }

  std::string err() {
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  base::Child child_;
  std::mutex mu_;
  std::string stderr_;
  std::jthread reader_;
};

}  // namespace desktop_support
