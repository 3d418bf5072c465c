// Tests of how a process's children end with it: the signal thread and the
// list of children run() has not yet reaped. Each case runs in a process of
// its own (a death test), since the end of children is for good.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include "base/process.h"
#include "tests/support/support.h"

namespace base {
namespace {

using namespace std::chrono_literals;

pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = -1;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// In the death test's process: a git-like run in a group of its own whose
// helper writes its pid to `file`, on a thread of its own; returns once the
// helper runs.
void start_group_with_helper(const std::filesystem::path& file) {
  std::thread([file] {
    Command cmd;
    cmd.argv = {"sh", "-c", "sleep 300 & echo $! > '" + file.string() + "'; wait"};
    cmd.own_process_group = true;
    run(Context::background(), cmd);
  }).detach();
  testsupport::poll_until([&] { return read_pid(file) > 0; });
}

class LiveChildrenDeathTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Orphans come to us, so that a killed helper is reaped and a survivor
    // can be cleaned up.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

constexpr char kHelperFileVar[] = "LIVE_CHILDREN_TEST_HELPER_FILE";

TEST_P(LiveChildrenDeathTest, SignalEndsTheRunningGroupsThenTheProcess) {
  const int sig = GetParam();
  // The death test's process runs this test again from the start: it finds
  // the helper's file, made here, in the environment.
  std::optional<testsupport::TempDir> tmp;
  std::filesystem::path file;
  if (const char* given = getenv(kHelperFileVar)) {
    file = given;
  } else {
    tmp.emplace();
    file = tmp->path() / "helper";
    setenv(kHelperFileVar, file.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        end_children_on_termination();
        start_group_with_helper(file);
        ::kill(getpid(), sig);
        for (;;) pause();
      },
      ::testing::KilledBySignal(sig), "");
  unsetenv(kHelperFileVar);
  pid_t helper = read_pid(file);
  ASSERT_GT(helper, 0);
  int status = 0;
  bool ended = testsupport::poll_until(
      [&] { return waitpid(helper, &status, WNOHANG) == helper || testsupport::process_ended(helper); });
  if (!ended) ::kill(helper, SIGKILL);
  EXPECT_TRUE(ended) << "the helper outlived the process";
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, LiveChildrenDeathTest, ::testing::Values(SIGTERM, SIGINT));

// Exits 0 when a child started after the end was killed at once.
void run_after_the_end() {
  kill_children_for_exit();
  Command cmd;
  cmd.argv = {"sleep", "300"};
  auto r = run(Context::background(), cmd);
  std::_Exit(r.error && r.error->message() == "signal: killed" ? 0 : 1);
}

TEST(LiveChildrenTest, AfterTheEndEveryNewChildIsKilledAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_after_the_end(), ::testing::ExitedWithCode(0), "");
}

// bash starts background jobs with SIGINT ignored; such an agent keeps
// ignoring it (run.sh reaches it with SIGTERM).
TEST(LiveChildrenTest, IgnoredInterruptStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        end_children_on_termination();
        ::kill(getpid(), SIGINT);
        std::this_thread::sleep_for(200ms);
        ::kill(getpid(), SIGTERM);
        for (;;) pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace base
