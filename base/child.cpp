// The long-running children of process.h: piped or on a pseudo-terminal.
#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

#include "base/spawn.h"

namespace base {

using namespace detail;

// The moved-from child gets pid -1 and a null mutex, so its destructor, signal and wait do
// nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(std::move(other.status_)),
      mu_(std::move(other.mu_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A live, unreaped child is killed and reaped before its pid is overwritten; otherwise it
    // would never be reaped.
    if (pid_ > 0 && !reaped_) {
      signal(SIGKILL);
      wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = std::move(other.status_);
    mu_ = std::move(other.mu_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    signal(SIGKILL);
    wait();
  }
}

void Child::signal(int sig) {
  if (pid_ <= 0 || !mu_) return;
  // reaped_ is checked under the lock so that a pid already reaped, which the system may reuse, is
  // never signalled.
  std::lock_guard lock(*mu_);
  if (!reaped_) ::kill(pid_, sig);
}

void Child::signal_group(int sig) {
  if (pid_ <= 0 || !mu_) return;
  std::lock_guard lock(*mu_);
  // kill with a negative pid signals the process group whose id is pid_.
  if (!reaped_) ::kill(-pid_, sig);
}

std::optional<Error> Child::wait() {
  // A default-constructed or moved-from child returns the stored status unchanged.
  if (pid_ <= 0 || !mu_) return status_;
  {
    std::lock_guard lock(*mu_);
    if (reaped_) return status_;
  }
  // The lock is not held here, so other threads can still call signal and try_wait meanwhile. That
  // is why reaped_ is checked again after the lock is retaken.
  wait_exited(pid_);
  std::lock_guard lock(*mu_);
  if (!reaped_) {
    int status = 0;
    // waitpid is retried on EINTR only; any other failure leaves status at 0.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    int code;
    status_ = status_error(status, &code);
    reaped_ = true;
  }
  return status_;
}

bool Child::try_wait() {
  if (pid_ <= 0 || !mu_) return reaped_;
  std::lock_guard lock(*mu_);
  if (reaped_) return true;
  int status = 0;
  pid_t got = waitpid(pid_, &status, WNOHANG);
  // WNOHANG gives 0 while the child runs and -1 on error; both mean not reaped yet.
  if (got != pid_) return false;
  int code;
  status_ = status_error(status, &code);
  reaped_ = true;
  return true;
}

Result<Child> spawn_in_pty(const Command& cmd, unsigned short cols, unsigned short rows,
                           int* master) {
  if (cmd.stdin_data) return fail("spawn in pty: stdin data is not supported");
  // O_NOCTTY keeps the master from becoming this process's controlling terminal. O_CLOEXEC keeps
  // it out of other children.
  Fd m(lift(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)));
  if (m.fd < 0) return fail("posix_openpt: " + errno_text(errno));
  // The slave side cannot be opened until grantpt and unlockpt have both succeeded.
  if (grantpt(m.fd) != 0 || unlockpt(m.fd) != 0) return fail("unlockpt: " + errno_text(errno));
  char name[128];
  if (ptsname_r(m.fd, name, sizeof name) != 0) return fail("ptsname: " + errno_text(errno));
  Fd slave(lift(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)));
  if (slave.fd < 0) return fail(fmt::format("open {}: {}", name, errno_text(errno)));
  // The window size is set before start, so the child sees its dimensions from the first moment.
  if (auto s = pty_resize(m.fd, cols, rows); !s) return fail(s.error());

  Stdio io;
  io.tty = name;
  auto pid = start(cmd, io);
  if (!pid) return fail(pid.error());
  Child child;
  child.pid_ = *pid;
  child.mu_ = std::make_unique<std::mutex>();
  *master = m.release();
  return child;
}

Status pty_resize(int master, unsigned short cols, unsigned short rows) {
  struct winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) return fail("set window size: " + errno_text(errno));
  return {};
}

Result<Child> spawn_piped(const Command& cmd, int* stdin_fd, int* stdout_fd, int* stderr_fd) {
  if (cmd.stdin_data) return fail("spawn piped: stdin data is not supported");
  // `ours` are the parent's ends and `theirs` the child's. Only the ends a caller asked for are
  // released to it.
  Fd ours[3], theirs[3];
  int* wanted[3] = {stdin_fd, stdout_fd, stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] == nullptr) {
      // Unwanted streams go to the null device: read-only for standard input, write-only for
      // output.
      auto n = open_null(i == 0 ? O_RDONLY : O_WRONLY);
      if (!n) return fail(n.error());
      theirs[i] = std::move(*n);
    } else if (i == 0) {
      // The argument order is swapped so the child gets the reading end for its input and the
      // writing end for each output.
      if (auto s = make_pipe(&theirs[0], &ours[0]); !s) return fail(s.error());
    } else {
      if (auto s = make_pipe(&ours[i], &theirs[i]); !s) return fail(s.error());
    }
  }
  Stdio io{theirs[0].fd, theirs[1].fd, theirs[2].fd};
  auto pid = start(cmd, io);
  if (!pid) return fail(pid.error());
  Child child;
  child.pid_ = *pid;
  child.mu_ = std::make_unique<std::mutex>();
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] != nullptr) *wanted[i] = ours[i].release();
  }
  return child;
}

Result<Child> spawn_piped_to(const Command& cmd, int* stdout_fd, int stderr_target) {
  if (cmd.stdin_data) return fail("spawn piped: stdin data is not supported");
  // 0, 1 and 2 are refused as the target for standard error.
  if (stderr_target < 3) return fail("spawn piped: standard error target must be above 2");
  auto in = open_null(O_RDONLY);
  if (!in) return fail(in.error());
  Fd out_ours, out_theirs;
  if (auto s = make_pipe(&out_ours, &out_theirs); !s) return fail(s.error());
  Stdio io{in->fd, out_theirs.fd, stderr_target};
  auto pid = start(cmd, io);
  if (!pid) return fail(pid.error());
  Child child;
  child.pid_ = *pid;
  child.mu_ = std::make_unique<std::mutex>();
  *stdout_fd = out_ours.release();
  return child;
}

}  // namespace base
