// For the streaming-route tests: the real HTTP server in this process on
// 127.0.0.1 with a workspace service on a temporary data root and home, and
// a private tmux server that both the service and the terminal attach reach.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "ptyx/broker.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/server.h"
#include "tests/support/support.h"
#include "tmux/tmux.h"
#include "workspace/service.h"

namespace ostrel::server::stream_testing {

// 64 characters, like the secret the desktop app makes.
inline const std::string kAgentSecret =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kApiKey = "sk-ant-api03-TESTKEY-4f9c2b7e1a";

// The threads of this process right now.
inline size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class StreamServer {
 public:
  explicit StreamServer(StreamSettings streams = {}) {
    // The attach client refuses to nest inside a tmux the tests run in, and
    // cannot open a terminal without TERM.
    unsetenv("TMUX");
    setenv("TERM", "xterm-256color", 0);
    saved_tmux_ = tmux::settings();
    tmux::Settings mine{tmux_.name(), "/dev/null"};
    tmux::set_settings(mine);

    workspace::ServiceOptions options;
    options.environment = std::vector<std::string>{"PATH=" + std::string(getenv("PATH")),
                                                   "ANTHROPIC_API_KEY=" + kApiKey};
    options.tmux = mine;
    // As the agent does: its secret is masked with the coding agent's keys.
    options.masked = {kAgentSecret};
    options.home = home_.str();
    service_ = std::make_unique<workspace::Service>(root_.str(), options);

    server_.secret = kAgentSecret;
    server_.service = service_.get();
    server_.broker = &broker_;
    server_.streams = streams;

    auto http = HttpServer::listen("127.0.0.1:0");
    if (!http) {
      ADD_FAILURE() << http.error().message();
      return;
    }
    http_ = std::move(*http);
    address_ = http_->address();
    serving_ = std::jthread([this] { (void)http_->serve(server_, router_); });
  }

  ~StreamServer() {
    // The tests' clients are gone by now; let the stream handlers notice and
    // end before the server goes away (it must not be destroyed under one).
    if (http_) testsupport::poll_until([this] { return http_->open_streams() == 0; }, std::chrono::seconds(5));
    if (http_) {
      http_->stop();
      serving_.join();
      http_.reset();
    }
    tmux::set_settings(saved_tmux_);
  }

  const std::string& address() const { return address_; }
  size_t open_streams() const { return http_ ? http_->open_streams() : 0; }
  workspace::Service& service() { return *service_; }
  const testsupport::TmuxSocket& tmux() const { return tmux_; }

  static std::string token(const std::string& workspace_id) {
    protocol::OstrelTokenClaims claims;
    claims.workspace_id = workspace_id;
    claims.project_id = "p";
    claims.computer_id = "c";
    claims.user_id = "u";
    claims.exp = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count() +
                 3600;
    return auth::mint(claims, kAgentSecret);
  }

  // The path of a transcript that the service reports for the workspace.
  std::filesystem::path transcript(const std::string& workspace_id) {
    std::filesystem::path dir = service_->claude_conv_dir(workspace_id);
    std::filesystem::create_directories(dir);
    return dir / "session-1.jsonl";
  }

  // A tmux session on the private server, in a 80x24 window, with the
  // status line hidden as the agent's own sessions have it.
  bool start_session(const std::string& name, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"new-session", "-d", "-s", name, "-x", "80", "-y", "24"};
    args.insert(args.end(), command.begin(), command.end());
    return tmux_.run(args) && tmux_.run({"set-option", "-t", tmux::pane_target(name), "status", "off"});
  }
  std::string capture(const std::string& name) const {
    std::string out;
    tmux_.run({"capture-pane", "-p", "-t", tmux::pane_target(name)}, &out);
    return out;
  }

 private:
  testsupport::TmuxSocket tmux_;
  tmux::Settings saved_tmux_;
  testsupport::TempDir root_;
  testsupport::TempDir home_;
  std::unique_ptr<workspace::Service> service_;
  ptyx::Broker broker_;
  HandlerContext server_;
  Router router_{routes()};
  std::unique_ptr<HttpServer> http_;
  std::string address_;
  std::jthread serving_;
};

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

}  // namespace ostrel::server::stream_testing
