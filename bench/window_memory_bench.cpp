// The desktop app's memory while messages stream to its page: the window
// test harness (the real window, page bridge and channels) under a private
// Xvfb, a page on 127.0.0.1:3000 that opens a channel fed 1 MiB messages the
// way the relay feeds them (holding back while 8 MiB wait for the page), and
// the app's resident memory sampled before, during and after.
//
//   window_memory_bench [mebibytes=200]
//
// Port 3000 must be free (or run it in a network namespace of its own:
// `unshare --net sh -c 'ip link set lo up && bench/window_memory_bench'`).
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "tests/desktop_window/page_server.h"
#include "tests/desktop_window/xvfb.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t resident(pid_t pid) {
  std::string status = testsupport::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

std::string page(int mebibytes) {
  return fmt::format(R"html(<!doctype html><script>
const report = (k, v) => fetch('/report', {{ method: 'POST', body: JSON.stringify({{ k, v }}) }});
(async () => {{
  await ostrelDesktop.invoke('local_status');
  await report('ready', 1);
  while (!(await fetch('/go')).ok) await new Promise((r) => setTimeout(r, 100));
  let bytes = 0;
  const channel = new ostrelDesktop.Channel();
  const done = new Promise((resolve) => {{
    channel.onmessage = (m) => {{ if (m.type === 'message') bytes += m.data.length; else resolve(); }};
  }});
  const t0 = performance.now();
  await ostrelDesktop.invoke('local_socket_open',
    {{ kind: 'flood', workspaceId: '{}', projectId: 'p', onEvent: channel }});
  await done;
  await report('done', {{ bytes, ms: performance.now() - t0 }});
}})();
</script>)html",
                     mebibytes);
}

}  // namespace

int main(int argc, char** argv) {
  int mebibytes = argc > 1 ? std::atoi(argv[1]) : 200;
  desktop_window::PageServer server({{"/flood", page(mebibytes)}}, {3000});
  if (!server.ok()) {
    fmt::print(stderr, "page server: {}\n", server.error());
    return 1;
  }
  base::Child xvfb;
  std::string display = desktop_window::start_xvfb(&xvfb);
  if (display.empty()) {
    fmt::print(stderr, "Xvfb did not start\n");
    return 1;
  }
  testsupport::TempDir dir;
  for (const char* sub : {"home", "config", "data", "cache", "run"}) fs::create_directories(dir.path() / sub);
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  const char* path = getenv("PATH");
  base::Command cmd;
  cmd.argv = {HARNESS_BINARY};
  cmd.env = {
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "HOME=" + (dir.path() / "home").string(),
      "DISPLAY=" + display,
      "LUMARIS_SITE=http://localhost:3000/flood",
      "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
      "XDG_DATA_HOME=" + (dir.path() / "data").string(),
      "XDG_CACHE_HOME=" + (dir.path() / "cache").string(),
      "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string(),
      "NO_AT_BRIDGE=1",
  };
  auto app = base::spawn_piped(cmd, nullptr, nullptr, nullptr);
  if (!app) {
    fmt::print(stderr, "start the harness: {}\n", app.error().message());
    return 1;
  }
  int status = 0;
  if (!server.wait_report("ready", 60s)) {
    fmt::print(stderr, "the page never got ready\n");
    status = 1;
  } else {
    // Settled after the page's load.
    std::this_thread::sleep_for(1s);
    size_t before = resident(app->pid());
    size_t peak = before;
    server.set_page("/go", "go");
    std::optional<std::string> done;
    while (!(done = server.wait_report("done", 20ms))) peak = std::max(peak, resident(app->pid()));
    size_t after = resident(app->pid());
    for (int i = 0; i < 50; i++) {  // 5 s for the heap to settle
      std::this_thread::sleep_for(100ms);
      after = std::min(after, resident(app->pid()));
    }
    constexpr double kMiB = 1 << 20;
    fmt::print("sent to the page: {} MiB ({})\n", mebibytes, *done);
    fmt::print("app resident memory: before {:.1f} MiB, peak {:.1f} MiB, after {:.1f} MiB (after - before {:+.1f} MiB)\n",
               before / kMiB, peak / kMiB, after / kMiB, (static_cast<double>(after) - before) / kMiB);
  }
  app->signal(SIGTERM);
  app->wait();
  xvfb.signal(SIGTERM);
  xvfb.wait();
  return status;
}
