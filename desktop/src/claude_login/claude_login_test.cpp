// The sign-in flow against a stand-in tool in a pseudo-terminal.
#include "claude_login/claude_login.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "tests/support/support.h"

namespace ostrel::claude_login {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::poll_until;
using testsupport::read_file;

const std::string kUrl = "https://claude.ai/oauth/authorize?code=true&client_id=abc&state=xyz";
const std::string kToken = "sk-ant-oat01-" + std::string(30, 'T') + "_-9";

// One started stand-in: the script the lookup answers and the folder where
// the stand-in records what it saw.
struct Tool {
  std::string script;
  fs::path dir;

  std::string file(const std::string& name) const { return read_file(dir / name); }
  bool ended() const { return fs::exists(dir / "ended"); }
  pid_t pid() const { return std::stoi(file("pid")); }
};

// True once `pid` is gone entirely: ended and reaped.
bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class ClaudeLoginTest : public testing::Test {
 protected:
  Tool tool(const std::string& mode, const std::string& extra = "") {
    Tool t;
    t.dir = dir_.path() / ("tool" + std::to_string(count_++));
    fs::create_directories(t.dir);
    t.script = (t.dir / "claude").string();
    testsupport::write_file(t.script, "#!/bin/sh\nexec '" FAKE_SETUP_TOKEN "' --dir='" +
                                          t.dir.string() + "' --mode=" + mode + " " + extra +
                                          " \"$@\"\n");
    chmod(t.script.c_str(), 0755);
    return t;
  }
  // A state whose lookup answers whatever next_ names at the time of a start.
  std::unique_ptr<ClaudeLoginState> state(LoginLimits limits = fast()) {
    return std::make_unique<ClaudeLoginState>([this] { return next_; }, limits);
  }
  static LoginLimits fast() {
    LoginLimits l;
    l.start_wait = 20s;  // ends at once when the address shows
    l.submit_wait = 20s;
    l.poll_for = 300ms;
    l.poll_every = 20ms;
    l.wait_slice = 50ms;
    return l;
  }
  static std::string error_of(const lib::CommandResult& r) { return r ? "" : r.error(); }

  testsupport::TempDir dir_;
  int count_ = 0;
  std::optional<std::string> next_;
};

TEST_F(ClaudeLoginTest, SignInWithATypedCode) {
  auto s = state();
  Tool t = tool("code");
  next_ = t.script;
  auto url = s->start();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, kUrl);

  // How the tool was started: its own terminal of 120 x 48, controlling it.
  EXPECT_EQ(t.file("term"), "xterm-256color");
  EXPECT_EQ(t.file("size"), "120x48");
  EXPECT_EQ(t.file("ctty"), "yes");
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(t.file("cwd"), fs::canonical(home).string());
  }

  auto token = s->submit("  abc \t");
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, kToken);

  // The code went in without the spaces and with a carriage return only; the
  // end of the session closed the tool's input, which ended it on its own,
  // and it was reaped.
  ASSERT_TRUE(poll_until([&] { return t.ended(); }));
  EXPECT_EQ(t.file("input"), "abc\r\n\x04");
  EXPECT_TRUE(poll_until([&] { return gone(t.pid()); }));

  EXPECT_EQ(error_of(s->poll()), "no-login-in-progress");
  EXPECT_EQ(error_of(s->submit("abc")), "no-login-in-progress");
}

TEST_F(ClaudeLoginTest, BlankCodeFailsBeforeTheSessionIsLookedAt) {
  auto s = state();
  EXPECT_EQ(error_of(s->submit(" \t ")), "empty-code");
  EXPECT_EQ(error_of(s->submit("abc")), "no-login-in-progress");
  EXPECT_EQ(error_of(s->poll()), "no-login-in-progress");
  EXPECT_EQ(*s->cancel(), nullptr);
}

TEST_F(ClaudeLoginTest, PollFindsTheTokenAndDebugMasksIt) {
  auto s = state();
  EXPECT_EQ(*s->debug(), "");  // no poll yet
  Tool t = tool("token-now");
  next_ = t.script;
  ASSERT_TRUE(s->start());
  auto token = s->poll();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, kToken);
  EXPECT_EQ(error_of(s->poll()), "no-login-in-progress");  // the poll ended the session

  std::string debug = s->debug()->get<std::string>();
  EXPECT_NE(debug.find("token <REDACTED token, 46 chars>\r\n"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("sk-ant-oat01-T"), std::string::npos);
  EXPECT_NE(debug.find(kUrl), std::string::npos);
  EXPECT_EQ(debug.find('\x1b'), std::string::npos);
  ASSERT_TRUE(poll_until([&] { return t.ended(); }));
}

TEST_F(ClaudeLoginTest, NoAddressDetailKeepsTheLastSixLinesMasked) {
  auto s = state();
  Tool t = tool("silent", "--exit");  // prints, then ends: the output is complete
  next_ = t.script;
  EXPECT_EQ(error_of(s->start()),
            "no-authorize-url: line 3 | line 4 | line 5 | line 6 | line 7 | key <redacted token> end");
  // The session is stored all the same.
  EXPECT_EQ(*s->poll(), nullptr);
  EXPECT_EQ(*s->cancel(), nullptr);
  EXPECT_EQ(error_of(s->poll()), "no-login-in-progress");

  Tool blank = tool("blank", "--exit");
  next_ = blank.script;
  // Only "Welcome" is printed besides blank lines in this mode.
  EXPECT_EQ(error_of(s->start()), "no-authorize-url: Welcome");
}

TEST_F(ClaudeLoginTest, NoAddressInTimeLeavesARunningSession) {
  auto limits = fast();
  limits.start_wait = 200ms;
  limits.submit_wait = 200ms;
  auto s = state(limits);
  Tool t = tool("silent");
  next_ = t.script;
  EXPECT_TRUE(error_of(s->start()).starts_with("no-authorize-url"));
  EXPECT_FALSE(t.ended());
  EXPECT_EQ(*s->poll(), nullptr);  // the short token is no token
  EXPECT_EQ(error_of(s->submit("abc")), "no-token-in-output");
  EXPECT_EQ(error_of(s->poll()), "no-login-in-progress");
  ASSERT_TRUE(poll_until([&] { return t.ended(); }));
  EXPECT_EQ(t.file("input"), "abc\r\n\x04");
}

TEST_F(ClaudeLoginTest, FailedStartsLeaveTheEarlierSession) {
  auto s = state();
  Tool first = tool("token-now");
  next_ = first.script;
  ASSERT_TRUE(s->start());

  next_ = std::nullopt;
  EXPECT_EQ(error_of(s->start()), "claude-cli-not-found");
  auto not_executable = dir_.path() / "plain-file";
  testsupport::write_file(not_executable, "x");
  next_ = not_executable.string();
  EXPECT_EQ(error_of(s->start()),
            "spawn-failed: fork/exec " + not_executable.string() + ": permission denied");

  EXPECT_EQ(*s->poll(), kToken);
}

TEST_F(ClaudeLoginTest, SecondStartEndsTheFirstSessionWithoutAKill) {
  auto s = state();
  Tool a = tool("code");
  Tool b = tool("code");
  next_ = a.script;
  ASSERT_TRUE(s->start());
  next_ = b.script;
  ASSERT_TRUE(s->start());

  // The first tool saw its input end and left on its own; the second runs on.
  ASSERT_TRUE(poll_until([&] { return a.ended(); }));
  EXPECT_EQ(a.file("input"), "\n\x04");
  EXPECT_TRUE(poll_until([&] { return gone(a.pid()); }));
  EXPECT_FALSE(b.ended());

  EXPECT_EQ(*s->submit("xyz"), kToken);
  ASSERT_TRUE(poll_until([&] { return b.ended(); }));
  EXPECT_EQ(b.file("input"), "xyz\r\n\x04");
}

// The app ends while a start waits for an address that never comes: the
// tool and the helper it started on its terminal are killed, the tool is
// reaped, the start returns, and no tool starts after.
TEST_F(ClaudeLoginTest, ShutdownEndsAWaitingStartAndStartsNothingAfter) {
  LoginLimits slow = fast();
  slow.start_wait = 120s;
  auto s = state(slow);
  Tool t = tool("blank");
  // A helper that keeps the terminal open as long as it lives, and outlives
  // the terminal's hang-up.
  std::string script = read_file(t.script);
  script.insert(script.find('\n') + 1,
                "(trap '' HUP; exec sleep 600) & echo $! > '" + t.dir.string() + "/helper'\n");
  testsupport::write_file(t.script, script);
  next_ = t.script;
  std::atomic<bool> returned = false;
  std::jthread start([&] {
    s->start();
    returned = true;
  });
  ASSERT_TRUE(poll_until([&] { return fs::exists(t.dir / "pid"); }));
  pid_t pid = t.pid();
  s->shutdown();
  EXPECT_TRUE(gone(pid));
  // Bounded far below the start's own wait.
  ASSERT_TRUE(poll_until([&] { return returned.load(); }, 10s));
  start.join();
  pid_t helper = std::stoi(t.file("helper"));
  EXPECT_TRUE(poll_until([&] { return gone(helper); }));

  Tool later = tool("code");
  next_ = later.script;
  EXPECT_EQ(error_of(s->start()), "app-ending");
  EXPECT_FALSE(fs::exists(later.dir / "pid"));
}

}  // namespace
}  // namespace ostrel::claude_login
