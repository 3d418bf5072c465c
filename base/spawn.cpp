// The start of a child process by posix_spawn, and the words for how it ended.
#include "base/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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

// posix_spawn reports a failed chdir and a failed exec alike, by errno; a
// working folder that cannot be entered now is the likely cause of the two.
bool dir_unusable(const std::string& dir, int* err) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    *err = errno;
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = ENOTDIR;
    return true;
  }
  if (::access(dir.c_str(), X_OK) != 0) {
    *err = errno;
    return true;
  }
  return false;
}

// The attributes and file actions of one start, released on scope exit.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Fills in how the child starts; returns 0 or the errno of the step that
// could not be recorded.
int prepare(SpawnSetup& s, const Command& cmd, const Stdio& io) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Every signal back to its default. Not sigfillset: it leaves out the two
  // glibc keeps for itself (32 and 33), and posix_spawn would then start the
  // child with those ignored, which lasts across exec.
  sigset_t all, empty;
  memset(&all, 0xff, sizeof all);
  sigemptyset(&empty);
  if (int e = posix_spawnattr_setsigdefault(&s.attr, &all)) return e;
  if (int e = posix_spawnattr_setsigmask(&s.attr, &empty)) return e;
  auto* fa = &s.actions;
  if (io.tty != nullptr) {
    // In a session of its own, the first terminal the child opens without
    // O_NOCTTY becomes its controlling terminal: no TIOCSCTTY needed, so no
    // fork. glibc runs the attributes (setsid) before the file actions.
    flags |= POSIX_SPAWN_SETSID;
    if (int e = posix_spawn_file_actions_addopen(fa, 0, io.tty, O_RDWR, 0)) return e;
    if (int e = posix_spawn_file_actions_adddup2(fa, 0, 1)) return e;
    if (int e = posix_spawn_file_actions_adddup2(fa, 0, 2)) return e;
  } else {
    if (cmd.own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (int e = posix_spawnattr_setpgroup(&s.attr, 0)) return e;
    }
    // Sources are above 2 (lift), so no dup2 overwrites one still needed.
    if (int e = posix_spawn_file_actions_adddup2(fa, io.in, 0)) return e;
    if (int e = posix_spawn_file_actions_adddup2(fa, io.out, 1)) return e;
    if (int e = posix_spawn_file_actions_adddup2(fa, io.err, 2)) return e;
  }
  // Everything else goes, close-on-exec or not.
  if (int e = posix_spawn_file_actions_addclosefrom_np(fa, 3)) return e;
  if (!cmd.dir.empty()) {
    if (int e = posix_spawn_file_actions_addchdir_np(fa, cmd.dir.c_str())) return e;
  }
  return posix_spawnattr_setflags(&s.attr, flags);
}

}  // namespace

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

  SpawnSetup setup;
  int err = prepare(setup, cmd, io);
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (err == 0) return pid;
  int dir_err = 0;
  if (!cmd.dir.empty() && dir_unusable(cmd.dir, &dir_err)) {
    return fail(fmt::format("chdir {}: {}", cmd.dir, errno_text(dir_err)));
  }
  return fail(fmt::format("fork/exec {}: {}", path, errno_text(err)));
}

void wait_exited(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

}  // namespace base::detail
