// The login shell's PATH, the session PATH and tool lookup.
#include "local_ostrel/session_path.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

class LoginShellTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  ScopedEnv shell{"SHELL", testing::fake_login_shell_path()};
  ScopedEnv path{"FAKE_SHELL_PATH", std::string("/usr/bin:/bin")};
};

TEST_F(LoginShellTest, TextBetweenTheMarkersWhateverTheShellSaysAround) {
  struct Case {
    const char* mode;
    std::optional<std::string> shell_path;  // nullopt: keep /usr/bin:/bin
    std::optional<std::string> want;
  } cases[] = {
      {"", {}, "/usr/bin:/bin"},
      {"greeting", {}, "/usr/bin:/bin"},
      {"fail-after", {}, "/usr/bin:/bin"},
      // More output than a pipe holds before the command runs: read while
      // the shell runs, so it is not stuck until the deadline.
      {"chatty", {}, "/usr/bin:/bin"},
      {"", std::string(""), ""},
      {"", std::string(" /a b/:x "), " /a b/:x "},
      {"one-marker", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("FAKE_SHELL_MODE", std::string(c.mode));
    std::optional<ScopedEnv> p;
    if (c.shell_path) p.emplace("FAKE_SHELL_PATH", *c.shell_path);
    EXPECT_EQ(login_shell_path(), c.want) << "mode " << c.mode;
  }
}

TEST_F(LoginShellTest, ShellsThatCannotDeliverGiveNothing) {
  testsupport::write_file(tmp.path() / "not-executable", "#!/bin/sh\n");
  for (const std::string& candidate : {std::string(""), std::string("/nonexistent/shell"),
                                       (tmp.path() / "not-executable").string()}) {
    ScopedEnv s("SHELL", candidate);
    EXPECT_EQ(login_shell_path(), std::nullopt) << candidate;
  }
}

TEST_F(LoginShellTest, ShellStillRunningAtTheDeadlineIsKilled) {
  ScopedEnv mode("FAKE_SHELL_MODE", std::string("sleep"));
  EXPECT_EQ(login_shell_path(), std::nullopt);
}

// The shell exits but leaves a child holding its standard output: the answer
// comes from what the shell wrote; waiting for the end of the output would
// hang here for the child's whole life.
TEST_F(LoginShellTest, BackgroundChildHoldingTheOutputDoesNotHoldTheAnswer) {
  fs::path pidfile = tmp.path() / "bg.pid";
  ScopedEnv mode("FAKE_SHELL_MODE", std::string("background"));
  ScopedEnv pf("FAKE_SHELL_PIDFILE", pidfile.string());
  EXPECT_EQ(login_shell_path(), "/usr/bin:/bin");
  ASSERT_TRUE(testsupport::poll_until([&] { return fs::exists(pidfile); }));
  pid_t bg = std::stoi(testsupport::read_file(pidfile));
  ASSERT_GT(bg, 1);
  ::kill(bg, SIGKILL);  // our shell's child; it is reparented and reaped by init
}

TEST(ComposeSessionPathTest, FixedFoldersAfterTheShellsWithoutRepeats) {
  struct Case {
    std::optional<std::string> shell;
    std::string home;
    std::string want;
  } cases[] = {
      {"/usr/bin:/bin", "/h",
       "/usr/bin:/bin:/h/.local/bin:/h/.claude/local:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin"},
      {std::nullopt, "/h",
       "/h/.local/bin:/h/.claude/local:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"", "",
       "/.local/bin:/.claude/local:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      // Empty pieces dropped, duplicates of the shell kept, "/usr/bin/" is
      // not "/usr/bin".
      {":/x::/x:/usr/bin/:", "/h",
       "/x:/x:/usr/bin/:/h/.local/bin:/h/.claude/local:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"
       "/usr/sbin:/sbin"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_session_path(c.shell, c.home), c.want);
}

TEST(SessionPathTest, TheStandInShellsPathKeptForTheRun) {
  const std::string& first = session_path();
  EXPECT_EQ(first.rfind(testsupport::fake_claude_dir() + ":", 0), 0u) << first;
  {
    ScopedEnv other("FAKE_SHELL_PATH", std::string("/elsewhere"));
    EXPECT_EQ(&session_path(), &first);
    EXPECT_EQ(session_path().find("/elsewhere"), std::string::npos);
  }
  EXPECT_EQ(which("claude"), testsupport::fake_claude_dir() + "/claude");
}

TEST(WhichTest, FirstRegularFileOfThatName) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "a" / "tool");  // a folder does not count
  fs::create_directories(tmp.path() / "b");
  fs::create_directories(tmp.path() / "c");
  testsupport::write_file(tmp.path() / "b" / "tool", "no execute bit\n");
  testsupport::write_file(tmp.path() / "c" / "tool", "");
  fs::create_symlink(tmp.path() / "c" / "tool", tmp.path() / "c" / "link");
  fs::create_symlink(tmp.path() / "missing", tmp.path() / "c" / "dangling");
  std::string search = (tmp.path() / "a").string() + ":" + (tmp.path() / "b").string() + ":" +
                       (tmp.path() / "c").string();
  EXPECT_EQ(which_in(search, "tool"), (tmp.path() / "b" / "tool").string());
  EXPECT_EQ(which_in(search, "link"), (tmp.path() / "c" / "link").string());
  EXPECT_EQ(which_in(search, "dangling"), std::nullopt);
  EXPECT_EQ(which_in(search, "nothing"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::local_ostrel
