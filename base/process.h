// Running outside programs. One runner for git, tmux and claude: an argument
// list (never a shell string), an explicit environment, a working folder,
// standard input given as bytes or empty, output kept apart or combined in
// order. A child started under a context is killed and reaped when the
// context ends. No descriptor of this process leaks into a child (a tmux
// server started from here would otherwise keep our listening port), and
// children start with default signal dispositions and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

struct Command {
  // argv[0] is looked up when it has no "/", on the PATH the child gets (the
  // last PATH entry of env, or ours when env has none).
  std::vector<std::string> argv;
  // "KEY=VALUE" entries; a later duplicate of a key wins. nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  std::string dir;                       // empty: our working folder
  std::optional<std::string> stdin_data; // nullopt: /dev/null
  bool combine_output = false;           // stderr into the same buffer as stdout
  // >= 0: standard output goes straight to this descriptor of ours (the
  // caller keeps and closes it) and `out` stays empty; for output too large
  // to hold, such as a patch on its way to its file.
  int stdout_fd = -1;
  // The child leads a process group of its own, and run() kills the whole
  // group when the context ends: for programs that start helpers of their
  // own (git fetch, hooks), which would otherwise outlive the kill. Ignored
  // by spawn_in_pty, whose child leads a session anyway.
  bool own_process_group = false;
};

struct ProcessResult {
  std::string out;  // stdout (and stderr when combined, in order of arrival)
  std::string err;  // stderr when not combined
  int exit_code = -1;  // -1 when the process did not exit normally
  // Set unless the process ran and exited with status 0: "exit status N",
  // "signal: killed" (any signal by name as Go prints it), or why it could
  // not start ("exec: \"tmux\": executable file not found in $PATH", or the
  // context's error when it had already ended).
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Runs to completion (or until ctx ends, then kills with SIGKILL -- the child,
// or its whole group with own_process_group -- and reaps).
ProcessResult run(const ContextPtr& ctx, const Command& cmd);

// Our environment as "KEY=VALUE" entries, in order.
std::vector<std::string> environ_list();
// Merges `extra` over `env`: entries with the same key are replaced in place of
// the last earlier occurrence; new keys are appended.
std::vector<std::string> env_with(std::vector<std::string> env,
                                  const std::vector<std::string>& extra);
// getenv that treats set-but-empty as unset.
std::optional<std::string> env_nonempty(const char* name);
std::string env_or(const char* name, std::string fallback);

// Reads `name` as env_nonempty does, then overwrites its value with zero
// bytes where it lies and removes it from the environment. For a secret:
// unsetenv only drops the entry from the list, while /proc/PID/environ goes
// on showing the block the process started with to every process of the
// user. Call before any thread starts (the environment is not locked).
std::optional<std::string> take_env(const char* name);

// Looks `name` up on PATH (our own PATH unless `path` is given).
std::optional<std::string> look_path(const std::string& name,
                                     const std::optional<std::string>& path = std::nullopt);

// Ends, with SIGKILL, every child that run() has started and not yet reaped
// -- the whole process group of one that leads its own (git and the helpers
// it started) -- and from now on every child run() starts, as soon as it has
// started. For a process that is about to end: its children would otherwise
// run on without it. Safe from any thread.
void kill_children_for_exit();

// Makes SIGTERM and SIGINT call kill_children_for_exit() and then end the
// process as their default action does. A signal that was ignored when the
// process started (as bash starts background jobs with SIGINT) stays
// ignored. Call from main before any thread starts: both signals are
// blocked in every thread but one that waits for them for the life of the
// process (children start with an empty mask all the same).
void end_children_on_termination();

// A long-running child with pipes or a terminal, for the terminal attach
// client and the test stand-ins.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // kills (SIGKILL) and reaps a child that is still running

  pid_t pid() const { return pid_; }
  // Sends `sig` if the child has not been reaped yet.
  void signal(int sig);
  // Sends `sig` to the child's process group, for a child that leads one
  // (spawn_in_pty, own_process_group), if the child has not been reaped yet:
  // until then its id cannot name another group.
  void signal_group(int sig);
  // Blocks until the child ends; returns the same form of error as run().
  std::optional<Error> wait();
  // Non-blocking: true once reaped (then exit_status() holds the result).
  bool try_wait();
  std::optional<Error> exit_status() const { return status_; }
  bool reaped() const { return reaped_; }

 private:
  friend Result<Child> spawn_in_pty(const Command&, unsigned short, unsigned short, int*);
  friend Result<Child> spawn_piped(const Command&, int*, int*, int*);
  friend Result<Child> spawn_piped_to(const Command&, int*, int);
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<Error> status_;
  // Guards the reap against signal() from another thread, so a signal never
  // reaches a reused pid.
  std::unique_ptr<std::mutex> mu_;
};

// Starts `cmd` on a new pseudo-terminal of size cols x rows as its controlling
// terminal (stdin, stdout and stderr), in a new session. *master receives the
// master side (close-on-exec, blocking). cmd.stdin_data must be nullopt.
Result<Child> spawn_in_pty(const Command& cmd, unsigned short cols, unsigned short rows,
                           int* master);
// Sets the window size of a pseudo-terminal master.
Status pty_resize(int master, unsigned short cols, unsigned short rows);

// Starts `cmd` with pipes: each non-null pointer receives our end of that
// stream (close-on-exec); a null pointer connects the stream to /dev/null.
Result<Child> spawn_piped(const Command& cmd, int* stdin_fd, int* stdout_fd, int* stderr_fd);
// Like spawn_piped with standard input on /dev/null and standard error
// appended to `stderr_target`, a descriptor of ours (above 2) that we keep:
// for a child whose errors go to a log file.
Result<Child> spawn_piped_to(const Command& cmd, int* stdout_fd, int stderr_target);

}  // namespace base
