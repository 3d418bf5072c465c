#include "base/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <unordered_map>

namespace base::detail {

namespace {

// Go's names for the Linux signals, as "signal: NAME" prints them.
std::string signal_name(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

// Keeps the last entry of each key, at its position: glibc's getenv would
// otherwise find the first one.
std::vector<std::string> dedup_env(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[env_key(env[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[env_key(env[i])] == i) out.push_back(env[i]);
  }
  return out;
}

// What the child reports through its close-on-exec pipe when it cannot start.
enum class Stage : int { kSetup = 1, kChdir = 2, kExec = 3 };
struct StartFailure {
  Stage stage;
  int err;
};

[[noreturn]] void child_fail(int report_fd, Stage stage, int err) {
  StartFailure f{stage, err};
  ssize_t ignored = ::write(report_fd, &f, sizeof f);
  (void)ignored;
  _exit(127);
}

// Only async-signal-safe calls below: the parent may have other threads.
[[noreturn]] void child_exec(const Stdio& io, bool own_group, const char* dir, const char* path,
                             char* const* argv, char* const* envp, int report_fd,
                             const sigset_t& empty) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);  // fails harmlessly for SIGKILL/SIGSTOP/internal ones
  }
  if (io.ctty >= 0) {
    if (setsid() < 0) child_fail(report_fd, Stage::kSetup, errno);
    if (ioctl(io.ctty, TIOCSCTTY, 0) < 0) child_fail(report_fd, Stage::kSetup, errno);
  } else if (own_group && setpgid(0, 0) < 0) {
    child_fail(report_fd, Stage::kSetup, errno);
  }
  if (dup2(io.in, 0) < 0 || dup2(io.out, 1) < 0 || dup2(io.err, 2) < 0) {
    child_fail(report_fd, Stage::kSetup, errno);
  }
  // Everything else goes, close-on-exec or not; the report pipe closes on exec.
  bool closed = true;
  if (report_fd > 3 && syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u) != 0) {
    closed = false;
  }
  if (closed && syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u) != 0) {
    closed = false;
  }
  if (!closed) {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (int fd = 3; fd < max; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
  }
  if (dir != nullptr && chdir(dir) != 0) child_fail(report_fd, Stage::kChdir, errno);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  execve(path, argv, envp);
  child_fail(report_fd, Stage::kExec, errno);
}

}  // namespace

std::string errno_text(int err) {
  std::string s = strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::optional<Error> status_error(int status, int* exit_code) {
  if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
    if (*exit_code == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", *exit_code));
  }
  *exit_code = -1;
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signal_name(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error(std::move(text));
  }
  return Error(fmt::format("wait status {}", status));
}

int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

Status make_pipe(Fd* read_end, Fd* write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  read_end->fd = lift(p[0]);
  write_end->fd = lift(p[1]);
  if (read_end->fd < 0 || write_end->fd < 0) return fail("pipe: " + errno_text(errno));
  return {};
}

Result<Fd> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return fail("open /dev/null: " + errno_text(errno));
  fd = lift(fd);
  if (fd < 0) return fail("open /dev/null: " + errno_text(errno));
  return Fd(fd);
}

std::string_view env_key(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

Result<pid_t> start(const Command& cmd, const Stdio& io) {
  if (cmd.argv.empty()) return fail("exec: no command");
  std::vector<std::string> env = dedup_env(cmd.env ? *cmd.env : environ_list());

  std::string path = cmd.argv[0];
  if (path.find('/') == std::string::npos) {
    // The child's PATH decides; without one in its environment, ours.
    std::optional<std::string> child_path;
    for (const auto& e : env) {
      if (e.rfind("PATH=", 0) == 0) child_path = e.substr(5);
    }
    auto found = look_path(path, child_path);
    if (!found) {
      return fail(fmt::format("exec: {}: executable file not found in $PATH", quote(path)));
    }
    path = *found;
  }

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Fd report_r, report_w;
  if (auto s = make_pipe(&report_r, &report_w); !s) return fail(s.error());

  // All signals stay blocked across fork so that no handler of ours runs in
  // the child before it has reset them.
  sigset_t all, old, empty;
  sigfillset(&all);
  sigemptyset(&empty);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    child_exec(io, cmd.own_process_group, cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
               path.c_str(), argv.data(), envp.data(), report_w.fd, empty);
  }
  int fork_errno = errno;
  // Also from this side, so that the group exists before anyone can be asked
  // to kill it; whichever call comes second changes nothing.
  if (pid > 0 && cmd.own_process_group && io.ctty < 0) setpgid(pid, pid);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(fmt::format("fork/exec {}: {}", path, errno_text(fork_errno)));
  report_w.reset();

  StartFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_r.fd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return pid;  // closed on exec: it runs

  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure.stage == Stage::kChdir) {
    return fail(fmt::format("chdir {}: {}", cmd.dir, errno_text(failure.err)));
  }
  return fail(fmt::format("fork/exec {}: {}", path, errno_text(failure.err)));
}

void wait_exited(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace base::detail
