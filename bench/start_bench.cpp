// Starting a workspace whose coding agent (the stand-in) shows its prompt at
// once. The readiness wait never ends before 2 s, so that much is fixed; the
// figure of interest is the time above it: the tmux session, the recorder,
// the pane captures and the summary. Also the cheap paths: a start of a
// session that already runs, and a stop.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/support.h"
#include "workspace/service.h"

namespace {

namespace fs = std::filesystem;
using ostrel::workspace::Service;
using ostrel::workspace::ServiceOptions;
using ostrel::workspace::WorkspaceFacts;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kRounds = 8;

template <class F>
double time_ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

void print_row(const char* what, std::vector<double> v, double floor_ms = 0) {
  std::sort(v.begin(), v.end());
  double mean = 0;
  for (double x : v) mean += x;
  mean /= v.size();
  fmt::print("{:<34} mean {:8.1f} ms  median {:8.1f} ms  max {:8.1f} ms", what, mean,
             v[v.size() / 2], v.back());
  if (floor_ms > 0)
    fmt::print("   (above the {:.0f} ms floor: mean {:.1f} ms)", floor_ms, mean - floor_ms);
  fmt::print("\n");
}

}  // namespace

int main() {
  testsupport::TempDir tmp;
  testsupport::TmuxSocket socket;
  std::string home = (tmp.path() / "home").string();
  fs::create_directories(home);

  auto env = base::environ_list();
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("TMUX=") || e.starts_with("TMUX_PANE=") || e.starts_with("FAKE_CLAUDE_");
  });
  ServiceOptions options;
  options.environment =
      base::env_with(env, {"HOME=" + home, "PATH=" + testsupport::path_with_fake_claude()});
  options.tmux = ostrel::tmux::Settings{socket.name(), "/dev/null"};
  options.home = home;
  options.launcher = testsupport::launcher_binary();
  Service svc((tmp.path() / "root").string(), options);

  std::string repo = (tmp.path() / "repo").string();
  testsupport::init_repo(repo);
  auto ctx = base::Context::background();
  std::vector<double> cold, warm, stop;
  for (int i = 0; i < kRounds; i++) {
    std::string id = fmt::format("b{}", i);
    auto facts = WorkspaceFacts{.branch = "b", .base_branch = "main", .repo_path = repo};
    if (auto ok = svc.set_facts(id, facts); !ok) {
      fmt::print(stderr, "{}\n", ok.error().message());
      return 1;
    }
    fs::create_directories(svc.worktree_path(id));
    bool failed = false;
    cold.push_back(time_ms([&] { failed = !svc.start(ctx, id, ""); }));
    warm.push_back(time_ms([&] { failed = failed || !svc.start(ctx, id, ""); }));
    stop.push_back(time_ms([&] { failed = failed || !svc.stop(ctx, id); }));
    if (failed) {
      fmt::print(stderr, "round {} failed\n", i);
      return 1;
    }
  }
  fmt::print("rounds: {}\n", kRounds);
  print_row("start (new session, prompt at once)", cold, 2000);
  print_row("start of a running session", warm);
  print_row("stop", stop);
  return 0;
}
