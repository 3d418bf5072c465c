// ostrel-agent: takes its whole configuration from the environment, tells
// the starting process where it listens with one line on standard output,
// and serves the HTTP API until it is killed, a fatal error occurs, or (when
// asked to) its parent goes away. Nothing but the address line is ever
// written to standard output; the log goes to standard error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/timer.h"
#include "claude/permission_mode.h"
#include "jcode/adapter.h"
#include "jcode/client.h"
#include "ptyx/broker.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/server.h"
#include "snapshot/leftovers.h"
#include "tmux/tmux.h"
#include "workspace/service.h"
#include "workspace/store.h"

namespace {

constexpr char kEnvSecret[] = "OSTREL_AGENT_SECRET";
constexpr char kEnvRoot[] = "OSTREL_AGENT_ROOT";
constexpr char kEnvPort[] = "PORT";
constexpr char kEnvHost[] = "HOST";
constexpr char kEnvPermissionMode[] = "OSTREL_DEFAULT_PERMISSION_MODE";
constexpr char kEnvExitWithParent[] = "OSTREL_AGENT_EXIT_WITH_PARENT";
constexpr char kEnvEngine[] = "OSTREL_ENGINE";
constexpr char kEnvJcodeSocket[] = "JCODE_API_SOCKET";
constexpr char kEnvRuntimeDir[] = "XDG_RUNTIME_DIR";

constexpr char kDefaultRoot[] = "/home/ostrel";
constexpr char kDefaultPort[] = "8080";
constexpr char kEngineJcode[] = "jcode";
constexpr char kJcodeSocketFile[] = "jcode-api.sock";
constexpr auto kParentCheckInterval = std::chrono::seconds(2);
// Handlers run on the worker pool, so the I/O threads only parse and write.
// Each runs its own context with a share of the connections; most of a
// request's cost is the kernel's, which spreads across them, so there is one
// per core (idle ones sleep), within bounds.
int io_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 2u, 16u));
}

std::string default_jcode_socket() {
  std::string dir = base::env_or(kEnvRuntimeDir, "/tmp");
  return (std::filesystem::path(dir) / kJcodeSocketFile).lexically_normal().string();
}

// Ends the process once the parent that started us is gone (we are then
// adopted, by process 1 or a subreaper). The check rides on the process's
// timer thread rather than keeping a thread of its own asleep.
void check_parent_later(pid_t parent) {
  base::timer::schedule(std::chrono::steady_clock::now() + kParentCheckInterval, [parent] {
    pid_t now = getppid();
    if (now == parent && now != 1) return check_parent_later(parent);
    base::logf("ostrel-agent: parent {} exited; shutting down", parent);
    base::kill_children_for_exit();
    std::_Exit(0);
  });
}

void exit_with_parent() { check_parent_later(getppid()); }

std::string listen_address(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

int main() {
  // A client that disconnects in the middle of a write must not end the
  // agent; children get the default disposition back when they start.
  signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor; a soft limit of 1024 is soon reached.
  if (auto raised = ostrel::server::raise_descriptor_limit(); !raised) {
    base::logf("open file limit: {}", raised.error().message());
  }

  // Every child inherits our environment (tmux clients, the terminal attach,
  // the recorder's runs): the agent's own credentials and address leave it
  // before any child starts, and the secret's bytes are wiped where
  // /proc/PID/environ would still show them. The secret stays only in
  // memory, where it is checked and masked.
  auto secret = base::take_env(kEnvSecret);
  if (!secret) {
    base::logf("{} is required", kEnvSecret);
    return 1;
  }
  std::string root = base::env_or(kEnvRoot, kDefaultRoot);
  std::string port = base::env_or(kEnvPort, kDefaultPort);
  std::string host = base::env_or(kEnvHost, "");
  for (const char* key : {kEnvRoot, kEnvPort}) unsetenv(key);
  // One agent per data root, whoever starts it: a second one's start-up
  // clean-up would take the first one's work in progress for a crash's
  // leftovers. Held until the process ends.
  if (auto lock = ostrel::workspace::hold_root_lock(root); !lock) {
    base::log_line(lock.error().message());
    return 1;
  }
  // Before any thread starts. A git run (a restore's fetch, with its helpers)
  // would run on for minutes after a stopped agent; tmux sessions are not
  // our children and stay.
  base::end_children_on_termination();

  ostrel::workspace::ServiceOptions service_options;
  service_options.masked = {*secret};
  service_options.tmux = ostrel::tmux::environment_settings();

  if (auto mode = base::env_nonempty(kEnvPermissionMode)) {
    auto parsed = ostrel::claude::parse_permission_mode(*mode);
    if (!parsed) {
      base::logf("{}: {}", kEnvPermissionMode, parsed.error().message());
      return 1;
    }
    service_options.default_permission_mode = *parsed;
  }

  if (base::env_or(kEnvExitWithParent, "") == "1") exit_with_parent();

  if (base::env_or(kEnvEngine, "") == kEngineJcode) {
    std::string socket = base::env_or(kEnvJcodeSocket, default_jcode_socket());
    auto client = ostrel::jcode::Client::dial(base::Context::background(), socket,
                                              ostrel::jcode::kDefaultClientName);
    if (!client) {
      base::logf("jcode engine: dial {}: {}", socket, client.error().message());
      return 1;
    }
    service_options.engine = std::make_shared<ostrel::jcode::EngineAdapter>(*client, root);
    base::logf("ostrel-agent: jcode engine (server={} via {})", (*client)->server(), socket);
  }

  ostrel::workspace::Service service(root, std::move(service_options));
  // A damaged facts file stays on disk as it is, for the user to see; every
  // operation on it but destroy refuses with this error.
  for (const base::Error& damaged : service.unreadable_facts()) base::log_line(damaged.message());
  // Nothing of ours runs yet: the staging folders and every change the
  // journal says was under way are a crash's.
  ostrel::snapshot::clear_leftovers(root);
  service.settle_all(base::Context::background());

  ostrel::ptyx::Broker broker;
  ostrel::server::HandlerContext server{*secret, &service, &broker};

  ostrel::server::HttpServerOptions options;
  options.io_threads = io_threads();
  auto listener = ostrel::server::HttpServer::listen(listen_address(host, port), options);
  if (!listener) {
    base::log_line(listener.error().message());
    return 1;
  }
  std::string address = (*listener)->address();
  std::printf("OSTREL_AGENT_ADDR=%s\n", address.c_str());
  std::fflush(stdout);
  base::logf("ostrel-agent listening on {} (root={})", address, root);

  ostrel::server::Router router(ostrel::server::routes());
  auto served = (*listener)->serve(server, router);
  base::log_line(served ? "http: server stopped" : served.error().message());
  // Serving ends only with an error; sessions and streams are left as they are.
  std::_Exit(1);
}
