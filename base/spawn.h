// The start of a child process, shared by run() and the long-running
// children of process.h. Internal to base/.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/process.h"

namespace base::detail {

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// The standard streams and session a child starts with.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
  // When set: a new session whose controlling terminal is this one (its
  // path), opened as all three streams; in, out and err are not used.
  const char* tty = nullptr;
};

// The result of a wait status in Go's words ("exit status 1", "signal:
// killed"); nullopt for a clean exit. *exit_code is -1 unless it exited.
std::optional<Error> status_error(int status, int* exit_code);

// Moves a descriptor in 0-2 above them (close-on-exec), so that the child's
// dup2 onto its standard streams never overwrites a source it still needs.
int lift(int fd);
// A close-on-exec pipe with both ends above 2.
Status make_pipe(Fd* read_end, Fd* write_end);
Result<Fd> open_null(int flags);

// The key of a "KEY=VALUE" entry (the whole entry when it has no "=").
std::string_view env_key(std::string_view entry);

// Starts cmd with the given streams by posix_spawn: PATH lookup, environment
// with later duplicates winning, working folder, every other descriptor
// closed, default signal dispositions and an empty mask. Errors read as Go's
// exec package words them.
Result<pid_t> start(const Command& cmd, const Stdio& io);

// The children run() has started and not yet reaped, for
// kill_children_for_exit(). A child is added once started (and killed at
// once when the process is already ending) and removed before it is reaped,
// so a pid in the list is never one the system has given to another process.
void add_live_child(pid_t pid, bool own_group);
void remove_live_child(pid_t pid);
// SIGKILL to the group `pid` leads when `own_group`, else (or when that
// fails) to `pid` alone. The caller makes sure `pid` is not yet reaped.
void kill_child(pid_t pid, bool own_group);

// Blocks until `pid` has exited without reaping it, so the pid stays ours
// (a zombie) until the caller reaps it under its lock.
void wait_exited(pid_t pid);

}  // namespace base::detail
