// Tests of running children: output, environment, descriptors, groups, ptys, kills.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Wraps a script in sh -c so tests can use redirections, background jobs and $$; env, dir and
// stdin keep their defaults.
Command sh(const std::string& script) {
  Command c;
  c.argv = {"sh", "-c", script};
  return c;
}

ProcessResult run_bg(const Command& c) { return run(Context::background(), c); }

// Falls back to /usr/bin:/bin when PATH is unset or empty, so explicit environments built here can
// still find sh, env and cat.
std::string our_path() { return env_or("PATH", "/usr/bin:/bin"); }

// True while `pid` exists, zombie included.
bool process_exists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ProcessRunTest, ExitStatusAndSignalTexts) {
  struct Case {
    std::string script;
    int exit_code;
    std::optional<std::string> error;
  };
  // Exit codes keep the shell's value; a death by signal leaves exit_code at -1 and names the
  // signal in words, as kill -USR1 gives "user defined signal 1".
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 1", 1, "exit status 1"},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"kill -TERM $$", -1, "signal: terminated"},
      {"kill -INT $$", -1, "signal: interrupt"},
      {"kill -HUP $$", -1, "signal: hangup"},
      {"kill -USR1 $$", -1, "signal: user defined signal 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_bg(sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code);
    // ok() must agree with whether an error text is expected, so exit 0 must carry no error at
    // all.
    EXPECT_EQ(r.ok(), !c.error.has_value());
    if (c.error) {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->message(), *c.error);
    }
  }
}

TEST(ProcessRunTest, StartFailureTexts) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.path() / "not-executable", "#!/bin/sh\n");

  Command missing;
  missing.argv = {"lumaris-no-such-program"};
  auto r = run_bg(missing);
  ASSERT_FALSE(r.ok());
  // A bare name fails the PATH lookup and gets the "exec:" wording; names with a slash below get
  // "fork/exec" instead.
  EXPECT_EQ(r.error->message(),
            "exec: \"lumaris-no-such-program\": executable file not found in $PATH");

  Command bad_dir = sh("true");
  bad_dir.dir = (tmp.path() / "absent").string();
  r = run_bg(bad_dir);
  ASSERT_FALSE(r.ok());
  // A missing working folder is reported as a chdir failure that names the folder.
  EXPECT_EQ(r.error->message(), "chdir " + bad_dir.dir + ": no such file or directory");

  Command by_path;
  by_path.argv = {(tmp.path() / "absent-program").string()};
  r = run_bg(by_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "fork/exec " + by_path.argv[0] + ": no such file or directory");

  by_path.argv = {(tmp.path() / "not-executable").string()};
  r = run_bg(by_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "fork/exec " + by_path.argv[0] + ": permission denied");

  // An empty argv has nothing to look up or run.
  r = run_bg(Command{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "exec: no command");
}

TEST(ProcessRunTest, ProgramIsLookedUpOnTheChildsPath) {
  testsupport::TempDir tmp;
  auto tool = tmp.path() / "lumaris-test-tool";
  testsupport::write_file(tool, "#!/bin/sh\necho tool ran\n");
  chmod(tool.c_str(), 0755);
  // A non-executable file of the same name earlier on PATH is skipped.
  testsupport::TempDir decoy;
  testsupport::write_file(decoy.path() / "lumaris-test-tool", "#!/bin/sh\necho decoy\n");

  Command c;
  c.argv = {"lumaris-test-tool"};
  // Of the two PATH entries the later wins, so /nowhere is never searched; in that PATH the decoy
  // folder comes first, but its file has no execute bit and the lookup moves on to tmp.
  c.env = std::vector<std::string>{"PATH=/nowhere",
                                   "PATH=" + decoy.path().string() + ":" + tmp.path().string() +
                                       ":" + our_path()};
  auto r = run_bg(c);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.out, "tool ran\n");

  c.env = std::nullopt;  // our PATH does not have it
  r = run_bg(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(),
            "exec: \"lumaris-test-tool\": executable file not found in $PATH");

  // With an explicit path only that string is searched, so the decoy folder alone yields nothing.
  EXPECT_EQ(look_path("lumaris-test-tool", tmp.path().string()), tool.string());
  EXPECT_EQ(look_path("lumaris-test-tool", decoy.path().string()), std::nullopt);
  // Without a path argument our own PATH is searched.
  EXPECT_TRUE(look_path("sh").has_value());
}

TEST(ProcessRunTest, ExplicitEnvironmentLaterDuplicateWins) {
  Command c;
  c.argv = {"env"};
  c.env = std::vector<std::string>{"LUMARIS_A=first", "PATH=" + our_path(), "LUMARIS_B=b",
                                   "LUMARIS_A=second"};
  auto r = run_bg(c);
  ASSERT_TRUE(r.ok()) << r.error->message();
  // The earlier LUMARIS_A is dropped and the later one keeps its later place, so env prints PATH,
  // LUMARIS_B, LUMARIS_A in that order.
  EXPECT_EQ(r.out, "PATH=" + our_path() + "\nLUMARIS_B=b\nLUMARIS_A=second\n");

  // The value a program's getenv sees, which takes the first match.
  c = sh("printf %s \"$LUMARIS_A\"");
  c.env = std::vector<std::string>{"LUMARIS_A=first", "PATH=" + our_path(), "LUMARIS_A=second"};
  EXPECT_EQ(run_bg(c).out, "second");

  // Without an explicit environment the child inherits ours.
  setenv("LUMARIS_INHERITED", "yes", 1);
  EXPECT_EQ(run_bg(sh("printf %s \"$LUMARIS_INHERITED\"")).out, "yes");
  unsetenv("LUMARIS_INHERITED");
}

TEST(ProcessEnvTest, EnvWithReplacesInPlaceAndAppends) {
  std::vector<std::string> env = {"A=1", "B=2", "A=3", "C=4"};
  // Traced: A=9 replaces the last A ("A=3" at index 2) and leaves "A=1"; D=5 is appended; B=
  // replaces B=2 with an empty value; D=6 then replaces the D=5 just appended instead of adding a
  // second D.
  EXPECT_EQ(env_with(env, {"A=9", "D=5", "B=", "D=6"}),
            (std::vector<std::string>{"A=1", "B=", "A=9", "C=4", "D=6"}));
  EXPECT_EQ(env_with({}, {"X=1"}), (std::vector<std::string>{"X=1"}));
}

TEST(ProcessEnvTest, NonemptyTreatsEmptyAsUnset) {
  setenv("LUMARIS_EMPTY", "", 1);
  setenv("LUMARIS_SET", "v", 1);
  unsetenv("LUMARIS_UNSET");
  EXPECT_EQ(env_nonempty("LUMARIS_EMPTY"), std::nullopt);
  EXPECT_EQ(env_nonempty("LUMARIS_UNSET"), std::nullopt);
  EXPECT_EQ(env_nonempty("LUMARIS_SET"), "v");
  EXPECT_EQ(env_or("LUMARIS_EMPTY", "fb"), "fb");
  EXPECT_EQ(env_or("LUMARIS_SET", "fb"), "v");
  // environ_list reads environ at call time, so it sees the setenv just made.
  bool listed = false;
  for (const auto& e : environ_list()) listed = listed || e == "LUMARIS_SET=v";
  EXPECT_TRUE(listed);
  unsetenv("LUMARIS_EMPTY");
  unsetenv("LUMARIS_SET");
}

TEST(ProcessRunTest, WorkingFolder) {
  testsupport::TempDir tmp;
  Command c;
  // pwd -P resolves symbolic links, so the comparison holds as long as tmp.path() contains none.
  c.argv = {"pwd", "-P"};
  c.dir = tmp.path().string();
  auto r = run_bg(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, tmp.path().string() + "\n");
}

TEST(ProcessRunTest, StdinBytesOrNothing) {
  Command c;
  c.argv = {"cat"};
  // The length 18 takes the literal's 17 characters and its closing NUL, so embedded NULs and the
  // 0xff byte must all pass through cat unchanged.
  c.stdin_data = std::string("line one\n\0binary\xff", 18);
  auto r = run_bg(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, *c.stdin_data);

  c.stdin_data = std::nullopt;  // /dev/null: cat ends at once
  r = run_bg(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");

  // An empty string still gets a pipe, which run() closes at once, so cat sees end of input as it
  // does with /dev/null.
  c.stdin_data = "";
  r = run_bg(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
}

TEST(ProcessRunTest, InputStillFlowsAfterTheOutputsClose) {
  testsupport::TempDir tmp;
  auto sink = tmp.path() / "sink";
  // The shell points its outputs at /dev/null before cat starts, so run()'s output pipes close
  // early and the loop must go on with the stdin pipe alone for the full 1 MiB.
  Command c = sh("exec >/dev/null 2>&1; cat > '" + sink.string() + "'");
  c.stdin_data = std::string(1 << 20, 'z');
  auto r = run_bg(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testsupport::read_file(sink), *c.stdin_data);
}

TEST(ProcessRunTest, LargeInputAndBothOutputsDoNotDeadlock) {
  // More than any pipe buffer in every direction at once.
  std::string input(4 << 20, 'x');
  // A letter at every 997th byte makes a lost or reordered chunk show in the comparison, not only
  // a wrong length.
  for (size_t i = 0; i < input.size(); i += 997) input[i] = static_cast<char>('a' + i % 26);
  // tee copies its input to both stdout and stderr, so run() must drain both pipes while it is
  // still writing input.
  Command c = sh("tee /dev/stderr");
  c.stdin_data = input;
  auto r = run_bg(c);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, input);
}

TEST(ProcessRunTest, ChildThatStopsReadingInputIsNotAnError) {
  // Our write then fails with EPIPE; that must neither kill us (SIGPIPE is
  // not ignored in this test binary) nor fail the run.
  Command c = sh("exit 0");
  // 8 MiB is far more than a pipe holds, so writes are still pending when the shell exits and the
  // read end closes.
  c.stdin_data = std::string(8 << 20, 'y');
  auto r = run_bg(c);
  EXPECT_TRUE(r.ok());
}

TEST(ProcessRunTest, OutputApartOrCombinedInOrder) {
  Command c = sh("echo a; echo b >&2; echo c; echo d >&2");
  auto r = run_bg(c);
  EXPECT_EQ(r.out, "a\nc\n");
  EXPECT_EQ(r.err, "b\nd\n");

  // Combined, both streams share one pipe, so the order of the writes is kept and err stays empty.
  c.combine_output = true;
  r = run_bg(c);
  EXPECT_EQ(r.out, "a\nb\nc\nd\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessRunTest, OutputIsKeptWithAFailure) {
  // Output read before the exit is kept alongside the exit status error.
  auto r = run_bg(sh("echo partial; echo oops >&2; exit 2"));
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.error->message(), "exit status 2");
}

// Runs `sh -c 'echo $$; exec sleep 30'` under ctx and returns the result and
// the pid the child reported.
std::pair<ProcessResult, pid_t> run_sleeper(const ContextPtr& ctx) {
  // $$ is the shell's pid and exec keeps it for sleep, so the reported pid is the very process
  // run() kills.
  auto r = run(ctx, sh("echo $$; exec sleep 30"));
  // Empty output, as from a run refused because the context had already ended, gives -1.
  pid_t pid = r.out.empty() ? -1 : static_cast<pid_t>(std::stol(r.out));
  return {r, pid};
}

// Cancels `ctx` once `pid_file` names a process (written by the child).
std::thread cancel_when_written(const ContextPtr& ctx, const std::filesystem::path& pid_file) {
  // The poll waits for a non-empty first line, so the cancel comes only after the child has
  // started and written its pid.
  return std::thread([ctx, pid_file] {
    testsupport::poll_until([&] {
      std::ifstream in(pid_file);
      std::string line;
      return std::getline(in, line) && !line.empty();
    });
    ctx->cancel();
  });
}

// A missing or empty file leaves a value that is not positive, which callers reject with
// ASSERT_GT.
pid_t read_pid(const std::filesystem::path& pid_file) {
  std::ifstream in(pid_file);
  long pid = -1;
  in >> pid;
  return static_cast<pid_t>(pid);
}

TEST(ProcessRunTest, CancelKillsAndReapsTheChild) {
  testsupport::TempDir tmp;
  auto pid_file = tmp.path() / "pid";
  auto ctx = Context::with_cancel(Context::background());
  std::thread canceller = cancel_when_written(ctx, pid_file);
  // exec makes the pid in the file that of sleep itself, the process run() must kill and reap.
  auto r = run(ctx, sh("echo early; echo $$ > '" + pid_file.string() + "'; exec sleep 300"));
  canceller.join();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "signal: killed");
  // The message is the plain signal text, yet is() still finds the context's cancel error under
  // it.
  EXPECT_TRUE(r.error->is(canceled_error()));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "early\n");  // what it wrote before the kill is kept
  pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_exists(pid));  // gone, not a zombie
}

TEST(ProcessRunTest, OwnProcessGroupEndsEverythingTheChildStarted) {
  // Orphans are adopted here, so that whether they were killed can be seen
  // in their exit status, and a survivor can be cleaned up.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The pass without its own group shows that only the group kill reaches the background sleep.
  for (bool own_group : {true, false}) {
    SCOPED_TRACE(own_group);
    testsupport::TempDir tmp;
    auto pid_file = tmp.path() / "pid";
    auto ctx = Context::with_cancel(Context::background());
    std::thread canceller = cancel_when_written(ctx, pid_file);
    // A helper that outlives its starter unless its group is killed.
    Command cmd = sh("sleep 300 & echo $! > '" + pid_file.string() + "'; wait");
    cmd.own_process_group = own_group;
    auto r = run(ctx, cmd);
    canceller.join();
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->is(canceled_error()));

    pid_t helper = read_pid(pid_file);
    ASSERT_GT(helper, 0);
    // Killed together, the helper may be reaped by the shell before that
    // dies, or left to us as a zombie: either way it is gone.
    int status = 0;
    bool ended = testsupport::poll_until(
        [&] { return waitpid(helper, &status, WNOHANG) == helper || !process_exists(helper); },
        own_group ? 10s : 300ms);
    // A survivor is killed and reaped here so it neither runs its full 300 seconds nor stays
    // behind as our zombie.
    if (!ended) {
      kill(helper, SIGKILL);
      waitpid(helper, &status, 0);
    }
    if (own_group) {
      EXPECT_TRUE(ended) << "the helper outlived the kill";
    } else {
      EXPECT_FALSE(ended) << "without its own group only the child is killed";
    }
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessRunTest, ConcurrentRunsUnderOneContextAllEnd) {
  // Runs started from several threads at once, all bound to one context.
  auto ctx = Context::with_cancel(Context::background());
  std::vector<std::pair<ProcessResult, pid_t>> results(8);
  std::vector<std::thread> runners;
  // Each thread writes only its own slot, so results needs no lock; all eight runs register
  // callbacks on the one ctx.
  for (auto& slot : results) runners.emplace_back([&] { slot = run_sleeper(ctx); });
  // A run whose thread had not yet reached run() by the cancel returns the context error with no
  // output, which is why the pid check below is conditional.
  std::this_thread::sleep_for(300ms);
  ctx->cancel();
  for (auto& t : runners) t.join();
  for (const auto& [r, pid] : results) {
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->is(canceled_error()));
    if (pid > 0) {
      EXPECT_FALSE(process_exists(pid));
    }
  }
}

TEST(ProcessRunTest, DeadlineKillsTheChild) {
  // The one-second timeout ends the 30-second sleep; the error still reads as a kill, while is()
  // matches the deadline error.
  auto ctx = Context::with_timeout(Context::background(), 1s);
  auto [r, pid] = run_sleeper(ctx);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "signal: killed");
  EXPECT_TRUE(r.error->is(deadline_exceeded_error()));
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(process_exists(pid));
}

TEST(ProcessRunTest, EndedContextStartsNothing) {
  testsupport::TempDir tmp;
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  auto marker = tmp.path() / "ran";
  auto r = run(ctx, sh("touch '" + marker.string() + "'"));
  ASSERT_TRUE(r.error.has_value());
  // run() checks the context before setting anything up, so the error is the context's own text
  // and the missing marker shows nothing ran.
  EXPECT_EQ(r.error->message(), "context canceled");
  EXPECT_TRUE(r.error->is(canceled_error()));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessRunTest, BackgroundHolderOfTheOutputDoesNotHangTheRun) {
  // The shell exits at once; its background child keeps stdout open. We
  // adopt the orphan so that it can be killed and reaped here.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // $! is the background sleep's pid; the shell exits right after the echo, and run() returns
  // after its one-second grace even though sleep still holds stdout.
  auto r = run_bg(sh("sleep 300 & echo $!"));
  pid_t bg = r.out.empty() ? -1 : static_cast<pid_t>(std::stol(r.out));
  // The run came back while the holder still ran.
  EXPECT_TRUE(bg > 0 && process_exists(bg));
  // Adopted under the subreaper, the orphan is killed and reaped here instead of being left
  // running.
  if (bg > 0) {
    kill(bg, SIGKILL);
    waitpid(bg, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_GT(bg, 0);
}

TEST(ProcessRunTest, NoDescriptorLeaksIntoTheChild) {
  int plain = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(plain, 0);
  // A copy at 100 or above checks that descriptors far above 2 are kept out of the child as well.
  int high = fcntl(plain, F_DUPFD, 100);
  ASSERT_GE(high, 100);

  Command c;
  c.argv = {"ls", "/proc/self/fd"};
  auto r = run_bg(c);
  close(plain);
  close(high);
  ASSERT_TRUE(r.ok());
  // 0-2, plus the folder ls itself opened to list them.
  std::istringstream lines(r.out);
  std::string fd;
  while (std::getline(lines, fd)) EXPECT_LE(std::stoi(fd), 3) << r.out;
}

TEST(ProcessRunTest, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore{}, old_pipe{}, old_usr2{};
  ignore.sa_handler = SIG_IGN;
  // Ignored dispositions and blocked signals survive exec, so each is set here and must be absent
  // in the child.
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGUSR2, &ignore, &old_usr2);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Command c;
  // grep reads the child's own status file; SigBlk and SigIgn are hex masks of blocked and ignored
  // signals, all zeros meaning none.
  c.argv = {"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"};
  auto r = run_bg(c);
  // A shell started with SIGPIPE ignored could not die of it.
  auto piped = run_bg(sh("kill -PIPE $$; exit 7"));

  // Restored before any assertion, so a failure cannot leave the test binary with SIGPIPE ignored
  // or SIGUSR1 blocked.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);

  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  ASSERT_TRUE(piped.error.has_value());
  EXPECT_EQ(piped.error->message(), "signal: broken pipe");
}

TEST(ProcessChildTest, PtyChildSeesATerminalOfTheGivenSize) {
  // /dev/tty opens only for a process with a controlling terminal.
  Command c = sh("stty size; test -t 0 && test -t 1 && (: </dev/tty) && echo tty; read line; stty size");
  c.env = env_with(environ_list(), {"TERM=xterm"});
  int master = -1;
  // 91 columns by 27 rows; stty size prints rows first, hence "27 91" below.
  auto child = spawn_in_pty(c, 91, 27, &master);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  ASSERT_GE(master, 0);
  EXPECT_NE(fcntl(master, F_GETFD) & FD_CLOEXEC, 0);

  std::string seen;
  auto read_until = [&](const std::string& want) {
    for (int i = 0; i < 100 && seen.find(want) == std::string::npos; ++i) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child side has closed
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen.find(want) != std::string::npos;
  };
  // The terminal turns each newline the child writes into CR LF.
  EXPECT_TRUE(read_until("27 91\r\ntty\r\n")) << seen;
  // Resizing before the newline means the child's read returns only after the change, so its
  // second stty sees 120 by 40.
  ASSERT_TRUE(pty_resize(master, 120, 40).has_value());
  ASSERT_EQ(write(master, "\n", 1), 1);
  EXPECT_TRUE(read_until("40 120\r\n")) << seen;
  // The shell exits 0 after its last stty, so wait() returns no error.
  EXPECT_EQ(child->wait(), std::nullopt);
  EXPECT_TRUE(child->reaped());
  close(master);
}

TEST(ProcessChildTest, PipedChildAndItsExitStatus) {
  Command c = sh("cat; echo done >&2; exit 4");
  int in = -1, out = -1, err = -1;
  auto child = spawn_piped(c, &in, &out, &err);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  for (int fd : {in, out, err}) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(write(in, "hello", 5), 5);
  // Closing our end of stdin lets cat see end of input and the shell go on to exit 4.
  close(in);
  auto read_all = [](int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
  };
  EXPECT_EQ(read_all(out), "hello");
  EXPECT_EQ(read_all(err), "done\n");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->message(), "exit status 4");
  EXPECT_EQ(child->exit_status()->message(), "exit status 4");
  // wait() has already reaped the child, so try_wait() returns true at once.
  EXPECT_TRUE(child->try_wait());
}

TEST(ProcessChildTest, SignalAndDestructorKillAndReap) {
  auto child = spawn_piped(sh("exec sleep 30"), nullptr, nullptr, nullptr);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->try_wait());
  // SIGTERM reaches sleep itself, since exec replaced the shell, and the status names that signal.
  child->signal(SIGTERM);
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->message(), "signal: terminated");

  pid_t pid;
  {
    auto other = spawn_piped(sh("exec sleep 30"), nullptr, nullptr, nullptr);
    ASSERT_TRUE(other.has_value());
    pid = other->pid();
    // The moved-to Child kills and reaps as the block ends; the check below fails if the
    // moved-from one kept the pid.
    Child moved = std::move(*other);  // the moved-from one must not touch it
  }
  // Gone entirely, not a zombie: the destructor reaped it as well as killing it.
  EXPECT_FALSE(process_exists(pid));
}

TEST(ProcessChildTest, SpawnReportsStartFailures) {
  Command c;
  c.argv = {"lumaris-no-such-program"};
  auto child = spawn_piped(c, nullptr, nullptr, nullptr);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(),
            "exec: \"lumaris-no-such-program\": executable file not found in $PATH");
  int master = -1;
  auto pty = spawn_in_pty(c, 80, 24, &master);
  ASSERT_FALSE(pty.has_value());
  // A failed start leaves *master at -1, so no master descriptor is handed out.
  EXPECT_EQ(master, -1);
}

}  // namespace
}  // namespace base
