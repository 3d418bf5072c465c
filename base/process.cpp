// Starting children by posix_spawn, with pipes or a pseudo-terminal, and reaping them.
#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <tuple>
#include <utility>

#include "base/spawn.h"

extern char** environ;

namespace base {

using namespace detail;

namespace {

// How long run() keeps reading after the child exited while something it
// started still holds the output pipes open (a background helper): the
// output that matters has been written by then, and waiting on would hang.
constexpr auto kAfterExitGrace = std::chrono::seconds(1);

bool is_executable_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Shared between run() and the context callback, which may outlive run()'s
// frame when it is running on another thread just as run() returns.
struct RunState {
  std::mutex mu;
  pid_t pid = -1;
  bool group = false;  // pid leads a process group of its own
  bool reaped = false;
  bool killed = false;
  Fd wake;  // eventfd: the context ended

  void kill_child() {
    std::lock_guard lock(mu);
    if (pid > 0 && !reaped) {
      detail::kill_child(pid, group);
      killed = true;
    }
    uint64_t one = 1;
    ssize_t ignored = ::write(wake.fd, &one, sizeof one);
    (void)ignored;
  }

  // Reaps once wait_exited has seen the exit; returns the wait status.
  int reap() {
    wait_exited(pid);
    remove_live_child(pid);
    std::lock_guard lock(mu);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    return status;
  }
};

// Blocks SIGPIPE on this thread while writing to a child's stdin, and
// swallows one raised by our writes: a child that stops reading early must
// not take us down when we do not ignore SIGPIPE.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

ProcessResult run(const ContextPtr& ctx, const Command& cmd) {
  ProcessResult result;
  if (ctx) {
    if (auto why = ctx->err()) {
      result.error = *why;
      return result;
    }
  }

  Fd in_r, in_w, out_r, out_w, err_r, err_w, null_in;
  auto setup_failed = [&](const Error& e) {
    result.error = e;
    return result;
  };
  if (cmd.stdin_data) {
    if (auto s = make_pipe(&in_r, &in_w); !s) return setup_failed(s.error());
  } else {
    auto n = open_null(O_RDONLY);
    if (!n) return setup_failed(n.error());
    null_in = std::move(*n);
  }
  if (cmd.stdout_fd < 0) {
    if (auto s = make_pipe(&out_r, &out_w); !s) return setup_failed(s.error());
  }
  if (!cmd.combine_output) {
    if (auto s = make_pipe(&err_r, &err_w); !s) return setup_failed(s.error());
  }

  auto state = std::make_shared<RunState>();
  state->wake.fd = lift(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->wake.fd < 0) return setup_failed(Error("eventfd: " + errno_text(errno)));

  Stdio io;
  io.in = cmd.stdin_data ? in_r.fd : null_in.fd;
  io.out = cmd.stdout_fd >= 0 ? cmd.stdout_fd : out_w.fd;
  io.err = cmd.combine_output ? io.out : err_w.fd;
  auto pid = start(cmd, io);
  if (!pid) return setup_failed(pid.error());
  in_r.reset();
  out_w.reset();
  err_w.reset();
  null_in.reset();
  {
    std::lock_guard lock(state->mu);
    state->pid = *pid;
    state->group = cmd.own_process_group;
  }
  add_live_child(*pid, cmd.own_process_group);
  uint64_t callback = ctx ? ctx->on_done([state] { state->kill_child(); }) : 0;

  Fd exited(lift(pidfd_open(*pid)));
  SigpipeGuard sigpipe_guard;
  size_t written = 0;
  const std::string empty_input;
  const std::string& input = cmd.stdin_data ? *cmd.stdin_data : empty_input;
  if (in_w.fd >= 0) {
    if (input.empty()) {
      in_w.reset();
    } else {
      fcntl(in_w.fd, F_SETFL, fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
    }
  }

  // Once the child has exited or been killed, reading goes on only until
  // the pipes close or a short grace passes.
  std::optional<Clock::time_point> stop_by;
  bool woken = false;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    struct pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1, i_exit = -1;
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    if (!woken) fds[i_wake = n++] = {state->wake.fd, POLLIN, 0};
    if (exited.fd >= 0 && !stop_by) fds[i_exit = n++] = {exited.fd, POLLIN, 0};

    int timeout = -1;
    if (stop_by) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*stop_by - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count()) + 1;
    } else if (exited.fd < 0) {
      timeout = 100;  // no pidfd: look for the exit now and then
    }
    int ready = poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (i_wake >= 0 && fds[i_wake].revents != 0) {
      // The context ended and the child was sent SIGKILL: keep what it wrote.
      woken = true;
      in_w.reset();
      if (!stop_by) stop_by = Clock::now() + kAfterExitGrace;
    }
    if (!stop_by) {
      bool gone = false;
      if (i_exit >= 0 && fds[i_exit].revents != 0) {
        gone = true;
      } else if (exited.fd < 0) {
        siginfo_t info;
        info.si_pid = 0;
        gone = waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
               info.si_pid != 0;
      }
      if (gone) {
        stop_by = Clock::now() + kAfterExitGrace;
        in_w.reset();
      }
    }
    for (auto [idx, fd, sink] : {std::tuple{i_out, &out_r, &result.out},
                                 std::tuple{i_err, &err_r, &result.err}}) {
      if (idx < 0 || fds[idx].revents == 0) continue;
      ssize_t got = ::read(fd->fd, buf, sizeof buf);
      if (got > 0) {
        sink->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd->reset();
      }
    }
    if (i_in >= 0 && in_w.fd >= 0 && fds[i_in].revents != 0) {
      ssize_t put = ::write(in_w.fd, input.data() + written, input.size() - written);
      if (put > 0) {
        written += static_cast<size_t>(put);
        if (written == input.size()) in_w.reset();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) sigpipe_guard.raised();
        in_w.reset();  // the child stopped reading; not an error of ours
      }
    }
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();

  int status = state->reap();
  if (ctx) ctx->remove_callback(callback);
  bool killed;
  {
    std::lock_guard lock(state->mu);
    killed = state->killed;
  }
  result.error = status_error(status, &result.exit_code);
  if (killed && result.error && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    // Still reads "signal: killed", but callers can tell it was the context.
    if (auto why = ctx->err()) result.error = why->wrap(result.error->message());
  }
  return result;
}

std::vector<std::string> environ_list() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> env_with(std::vector<std::string> env,
                                  const std::vector<std::string>& extra) {
  for (const auto& entry : extra) {
    auto key = env_key(entry);
    bool replaced = false;
    for (size_t i = env.size(); i-- > 0;) {
      if (env_key(env[i]) == key) {
        env[i] = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string env_or(const char* name, std::string fallback) {
  if (auto v = env_nonempty(name)) return *v;
  return fallback;
}

std::optional<std::string> look_path(const std::string& name,
                                     const std::optional<std::string>& path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  std::string dirs;
  if (path) {
    dirs = *path;
  } else if (const char* p = getenv("PATH")) {
    dirs = p;
  }
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(begin, end - begin);
    if (dir.empty()) dir = ".";  // an empty element means the current folder
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

}  // namespace base
