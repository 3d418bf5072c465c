// The server package's test harness: the real HTTP server in this process on
// 127.0.0.1:0, with the agent's routes or a table of the test's own, and on
// request a workspace service on a temporary root and home with a private
// tmux server that both the service and the terminal attach reach.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "ptyx/broker.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/server.h"
#include "server/stream_settings.h"
#include "tests/support/support.h"
#include "tmux/tmux.h"
#include "workspace/service.h"

namespace ostrel::server::harness {

// The key every harness server checks tokens with: 64 characters, like the
// secret the desktop app makes.
inline const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// In the coding agent's environment, so tests can look for it in what a
// terminal shows.
inline const std::string kApiKey = "sk-ant-api03-TESTKEY-4f9c2b7e1a";

// A token for `workspace` ("*" for the listing scope) that ends `exp_in`
// seconds from now; under another `secret` the servers here refuse it.
inline std::string token_for(const std::string& workspace, int64_t exp_in = 3600,
                             const std::string& secret = kSecret) {
  protocol::OstrelTokenClaims c{.workspace_id = workspace, .project_id = "p", .computer_id = "c",
                                .user_id = "u", .exp = std::time(nullptr) + exp_in};
  return auth::mint(c, secret);
}

inline std::vector<std::pair<std::string, std::string>> bearer_of(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

struct TestServerOptions {
  // With a workspace service, a terminal broker and a private tmux server;
  // without, handlers see neither, which the frame and tables of test
  // routes do not need.
  bool workspace = false;
  std::vector<Route> routes = server::routes();
  StreamSettings streams;
  HttpServerOptions http;
};

// A server serving on a thread of its own until destruction. Declare it
// before the clients of a test, so that they are gone when it stops.
class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {}) : router_(std::move(options.routes)) {
    context_.secret = kSecret;
    context_.streams = options.streams;
    if (options.workspace) {
      workspace_ = std::make_unique<Workspace>();
      context_.service = workspace_->service.get();
      context_.broker = &workspace_->broker;
    }
    auto http = HttpServer::listen("127.0.0.1:0", options.http);
    if (!http) {
      ADD_FAILURE() << http.error().message();
      return;
    }
    http_ = std::move(*http);
    address_ = http_->address();
    serving_ = std::jthread([this] {
      auto served = http_->serve(context_, router_);
      EXPECT_TRUE(served) << served.error().message();
    });
  }
  // A table of the test's own routes, no workspace service.
  explicit TestServer(std::vector<Route> table, HttpServerOptions http = {})
      : TestServer(TestServerOptions{.routes = std::move(table), .http = http}) {}

  ~TestServer() {
    if (!http_) return;
    // The clients are gone by now. Stopping ends the handlers still running
    // too, but a stream that outlives its client points at a fault: let
    // each notice the end of its client first.
    EXPECT_TRUE(testsupport::poll_until([this] { return http_->open_streams() == 0; }))
        << http_->open_streams() << " streams still open after their clients left";
    http_->stop();
    serving_.join();
    // Before the workspace service, which the handlers use.
    http_.reset();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& address() const { return address_; }
  size_t open_streams() const { return http_ ? http_->open_streams() : 0; }

  // A token for `workspace_id` that this server accepts.
  static std::string token(const std::string& workspace_id) { return token_for(workspace_id); }

  // The rest needs the workspace service.

  workspace::Service& service() { return *workspace().service; }
  const testsupport::TmuxSocket& tmux() const { return workspace().socket; }

  // The path of a transcript that the service reports for the workspace.
  std::filesystem::path transcript(const std::string& workspace_id) {
    std::filesystem::path dir = service().claude_conv_dir(workspace_id);
    std::filesystem::create_directories(dir);
    return dir / "session-1.jsonl";
  }

  // A tmux session on the private server, in a 80x24 window, with the
  // status line hidden as the agent's own sessions have it.
  bool start_session(const std::string& name, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"new-session", "-d", "-s", name, "-x", "80", "-y", "24"};
    args.insert(args.end(), command.begin(), command.end());
    return tmux().run(args) && tmux().run({"set-option", "-t", tmux::pane_target(name), "status", "off"});
  }
  std::string capture(const std::string& name) const {
    std::string out;
    tmux().run({"capture-pane", "-p", "-t", tmux::pane_target(name)}, &out);
    return out;
  }

 private:
  struct Workspace {
    Workspace() {
      // The attach client refuses to nest inside a tmux the tests run in, and
      // cannot open a terminal without TERM.
      unsetenv("TMUX");
      setenv("TERM", "xterm-256color", 0);
      workspace::ServiceOptions options;
      options.environment =
          std::vector<std::string>{"PATH=" + std::string(getenv("PATH")), "ANTHROPIC_API_KEY=" + kApiKey};
      options.tmux = mine;
      // As the agent does: its secret is masked with the coding agent's keys.
      options.masked = {kSecret};
      options.home = home.str();
      service = std::make_unique<workspace::Service>(root.str(), options);
    }

    testsupport::TmuxSocket socket;
    tmux::Settings mine{socket.name(), "/dev/null"};
    testsupport::TempDir root;
    testsupport::TempDir home;
    std::unique_ptr<workspace::Service> service;
    ptyx::Broker broker;
  };

  Workspace& workspace() const {
    if (!workspace_) {
      ADD_FAILURE() << "the test server has no workspace service";
      std::abort();
    }
    return *workspace_;
  }

  std::unique_ptr<Workspace> workspace_;  // only with TestServerOptions::workspace
  HandlerContext context_;
  Router router_;
  std::unique_ptr<HttpServer> http_;
  std::string address_;
  std::jthread serving_;
};

// The threads of this process right now.
inline size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Children of this process that have ended but were not reaped.
inline int zombie_children() {
  int n = 0;
  pid_t self = getpid();
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) S ppid ...": the command may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (ppid == self && state == 'Z') n++;
  }
  return n;
}

}  // namespace ostrel::server::harness
