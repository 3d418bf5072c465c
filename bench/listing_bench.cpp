// The workspace listing over 1,000 facts files: time per request with the
// facts read from disk (a fresh agent), from the cache, and with the per-
// workspace tmux check that fills "running". Target: 50 ms per request plus
// the tmux checks.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tests/support/support.h"
#include "workspace/engine.h"
#include "workspace/service.h"

namespace {

using ostrel::workspace::Service;
using ostrel::workspace::ServiceOptions;
using ostrel::workspace::WorkspaceFacts;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kWorkspaces = 1000;

// Answers "not running" without a process, which leaves what the listing
// itself costs.
class NoSessions : public ostrel::workspace::Engine {
 public:
  base::Status start_session(const base::ContextPtr&, const std::string&,
                             const std::string&) override {
    return {};
  }
  base::Status send_message(const std::string&, const std::string&) override { return {}; }
  void stop_session(const std::string&) override {}
  bool active(const std::string&) override { return false; }
  std::string conversation_log(const std::string&) override { return ""; }
};

template <class F>
double time_ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  testsupport::TempDir tmp;
  testsupport::TmuxSocket socket;
  ServiceOptions options;
  options.tmux = ostrel::tmux::Settings{socket.name(), "/dev/null"};

  {
    Service writer(tmp.str(), options);
    for (int i = 0; i < kWorkspaces; i++) {
      std::string id = fmt::format("ws{:04}", i);
      auto ok = writer.set_facts(
          id, WorkspaceFacts{.branch = "feature/" + id,
                             .base_branch = "main",
                             .permission_mode = "acceptEdits",
                             .repo_path = "/home/user/src/project-" + id,
                             .name = "project-" + id,
                             .title = "Workspace " + id,
                             .created_at = fmt::format("2026-01-{:02}T{:02}:{:02}:00Z",
                                                       1 + i % 28, i % 24, i % 60)});
      if (!ok) {
        fmt::print(stderr, "{}\n", ok.error().message());
        return 1;
      }
    }
  }
  auto ctx = base::Context::background();
  size_t listed = 0;

  constexpr int kRounds = 20;
  double cold = 0, warm = 0;
  ServiceOptions no_tmux = options;
  no_tmux.engine = std::make_shared<NoSessions>();
  for (int r = 0; r < kRounds; r++) {
    Service svc(tmp.str(), no_tmux);
    cold += time_ms([&] { listed = svc.local_sessions(ctx).size(); });
    warm += time_ms([&] { listed = svc.local_sessions(ctx).size(); });
  }
  fmt::print("workspaces listed: {}\n", listed);
  fmt::print("listing without tmux checks, facts read from disk: {:.2f} ms/request\n", cold / kRounds);
  fmt::print("listing without tmux checks, facts cached:         {:.2f} ms/request\n", warm / kRounds);

  // A running server with one session: each check is a has-session run that
  // reaches the server and finds no such session.
  socket.run({"new-session", "-d", "-s", "other", "sleep", "600"});
  Service svc(tmp.str(), options);
  constexpr int kTmuxRounds = 3;
  double with_tmux = 0;
  for (int r = 0; r < kTmuxRounds; r++) {
    with_tmux += time_ms([&] { listed = svc.local_sessions(ctx).size(); });
  }
  with_tmux /= kTmuxRounds;
  fmt::print("listing with tmux checks:                          {:.1f} ms/request "
             "({:.2f} ms per workspace)\n",
             with_tmux, with_tmux / kWorkspaces);
  return 0;
}
