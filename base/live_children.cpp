// The children run() has not yet reaped, and how they end with the process.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/process.h"
#include "base/spawn.h"

extern char** environ;

namespace base {

namespace {

struct LiveChildren {
  std::mutex mu;
  std::unordered_map<pid_t, bool> own_group;  // guarded by mu
  bool ending = false;                        // guarded by mu
};

// Never destroyed: the signal thread may use it while the process exits.
LiveChildren& live() {
  static auto* children = new LiveChildren;
  return *children;
}

}  // namespace

namespace detail {

void kill_child(pid_t pid, bool own_group) {
  // Until it is reaped the leader keeps its group id from being reused, so
  // the group killed here is still the child's.
  if (!own_group || ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

void add_live_child(pid_t pid, bool own_group) {
  auto& l = live();
  std::lock_guard lock(l.mu);
  if (l.ending) {
    kill_child(pid, own_group);
    return;
  }
  l.own_group[pid] = own_group;
}

void remove_live_child(pid_t pid) {
  auto& l = live();
  std::lock_guard lock(l.mu);
  l.own_group.erase(pid);
}

}  // namespace detail

void kill_children_for_exit() {
  auto& l = live();
  std::lock_guard lock(l.mu);
  l.ending = true;
  for (const auto& [pid, own_group] : l.own_group) detail::kill_child(pid, own_group);
}

void end_children_on_termination() {
  sigset_t taken;
  sigemptyset(&taken);
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction was {};
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) sigaddset(&taken, sig);
  }
  if (sigisemptyset(&taken)) return;
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  // Lives as long as the process, like the timer thread: nothing joins it.
  std::thread([taken] {
    int sig = 0;
    while (sigwait(&taken, &sig) != 0) {
    }
    kill_children_for_exit();
    // The signal's own default action ends the process, so whoever sent it
    // sees the status it expects.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::_Exit(128 + sig);
  }).detach();
}

std::optional<std::string> take_env(const char* name) {
  auto value = env_nonempty(name);
  size_t key_len = strlen(name);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, name, key_len) == 0 && (*e)[key_len] == '=') {
      char* v = *e + key_len + 1;
      memset(v, 0, strlen(v));
    }
  }
  unsetenv(name);
  return value;
}

}  // namespace base
