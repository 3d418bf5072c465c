// Test helpers of the workspace package: a service on a private tmux server
// and a temporary data root and home folder, and a coding-agent session
// started the way the agent launches one (a detached "ws-ID" session running
// the stand-in `claude` in the workspace's folder with the session
// environment). Header only, so that it stays out of the package library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "tests/support/support.h"
#include "workspace/service.h"

namespace ostrel::workspace::testing {

namespace fs = std::filesystem;

// The agent's environment as a test gives it: ours, with the stand-in first
// on PATH, HOME moved into the test's folder and no TMUX of an outer server.
inline std::vector<std::string> agent_environment(const std::string& home) {
  auto env = base::environ_list();
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("TMUX=") || e.starts_with("TMUX_PANE=") || e.starts_with("FAKE_CLAUDE_");
  });
  return base::env_with(env, {"HOME=" + home, "PATH=" + testsupport::path_with_fake_claude()});
}

class ServiceEnv {
 public:
  explicit ServiceEnv(DeliveryTimings timings = {}, ReadyTimings ready = {}) {
    fs::create_directories(root());
    fs::create_directories(home());
    ServiceOptions o;
    o.environment = agent_environment(home());
    o.tmux = tmux_settings();
    o.home = home();
    o.delivery = std::move(timings);
    o.ready = ready;
    service = std::make_unique<Service>(root(), std::move(o));
  }
  // Members go in reverse order; the service must go before its folders and
  // its tmux server.
  ~ServiceEnv() { service.reset(); }

  std::string root() const { return (tmp_.path() / "root").string(); }
  std::string home() const { return (tmp_.path() / "home").string(); }
  const fs::path& tmp() const { return tmp_.path(); }
  // The test's private tmux server.
  tmux::Settings tmux_settings() const { return {socket_.name(), "/dev/null"}; }

  // Starts the stand-in in a detached session "ws-ID" in `dir` and waits for
  // its prompt. The session environment reaches the pane because this test's
  // private server is started by this very call (or already has it).
  void start_claude(const std::string& id, const std::string& dir) {
    auto ctx = base::Context::background();
    auto started = service->tmux().new_session(
        ctx, Service::session_name(id), dir, {"claude", "--permission-mode", "acceptEdits"},
        service->env());
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(testsupport::poll_until([&] { return pane(id).find("\u276f") != std::string::npos; }))
        << "no prompt in the pane of ws-" << id << ":\n"
        << pane(id);
  }

  std::string pane(const std::string& id) const {
    auto text = service->tmux().capture_pane(base::Context::background(), Service::session_name(id));
    return text ? *text : "";
  }

  // Flips the stand-in's switches for its next message.
  void set_silent(bool silent) const {
    testsupport::write_file(fs::path(home()) / ".fake-claude-mode", silent ? "silent=1\n" : "");
  }

  std::unique_ptr<Service> service;

 private:
  testsupport::TempDir tmp_;
  testsupport::TmuxSocket socket_;  // killed at the end, after the service is gone
};

}  // namespace ostrel::workspace::testing
