// Starting the agent stand-in: environment, streams, address line, reuse,
// restart and shutdown.
#include "local_ostrel/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "local_ostrel/session_path.h"
#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::FakeAgentRoot;
using testing::ScopedEnv;

// Sending signal 0 only checks whether the pid exists. An exited but unreaped child still exists
// as a zombie, so true means the process was both killed and reaped.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// tmp is declared before fake, so it is built first and removed last. The data root's name
// contains a space, so the paths handed to the agent must survive it.
class SupervisorTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  FakeAgentRoot fake{tmp.path() / "data root"};
};

TEST_F(SupervisorTest, ExactEnvironmentStreamsAndSignalState) {
  ScopedEnv lang("LANG", std::string("en_US.utf-8"));
  ScopedEnv user("USER", std::string("tester"));
  // LOGNAME is unset here, and the expected environment below has no LOGNAME entry at all.
  ScopedEnv logname("LOGNAME", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", std::string(""));  // set but empty is passed on
  ScopedEnv noise("OSTREL_ENGINE", std::string("jcode"));  // not passed on
  // What this process would otherwise hand down: an ignored signal, a
  // blocked one, and a descriptor without close-on-exec.
  struct sigaction ignore {}, old_int {};
  // These changes are made just before agent() runs, so a child that inherited this process's
  // state would carry them.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  int leaked = ::dup(1);

  // The tmux_socket option reaches the agent as OSTREL_TMUX_SOCKET.
  LocalOstrel state({.tmux_socket = "test-sock"});
  auto agent = state.agent();

  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  ASSERT_TRUE(agent) << agent.error();
  // The secret is 64 lowercase hex digits, which is 32 bytes hex-encoded.
  EXPECT_TRUE(std::regex_match(agent->secret, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(agent->addr.starts_with("127.0.0.1:"));

  auto starts = fake.starts();
  ASSERT_EQ(starts.size(), 1u);
  int pid = starts[0];
  // The agent must receive exactly these entries in this order. OSTREL_ENGINE is absent and TMUX
  // settings are forced, whatever this process has set.
  std::vector<std::string> want = {
      "HOME=" + testing::test_home().string(),
      "USER=tester",
      "SHELL=" + testing::fake_login_shell_path(),
      "TMPDIR=",
      "PATH=" + session_path(),
      "LANG=en_US.utf-8",
      "TERM=xterm-256color",
      "OSTREL_AGENT_SECRET=" + agent->secret,
      "OSTREL_AGENT_ROOT=" + fake.path().string(),
      "HOST=127.0.0.1",
      "PORT=0",
      "OSTREL_TMUX_SOCKET=test-sock",
      "OSTREL_TMUX_CONFIG=/dev/null",
      "OSTREL_DEFAULT_PERMISSION_MODE=acceptEdits",
      "OSTREL_AGENT_EXIT_WITH_PARENT=1",
  };
  EXPECT_EQ(fake.env(pid), want);
  // Both masks are all zero: the SIGINT ignored and the SIGUSR1 blocked by the setup above did not
  // reach the child.
  EXPECT_EQ(fake.signals(pid), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  Value fds = fake.fds(pid);
  // There are exactly three descriptors, so the dup'd descriptor was not inherited. stdout is the
  // pipe the address line is read from, and stderr is agent.log in the data root.
  ASSERT_EQ(fds.size(), 3u) << fds.dump();
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_TRUE(fds["1"].get<std::string>().starts_with("pipe:")) << fds.dump();
  EXPECT_EQ(fds["2"], (fake.path() / "agent.log").string());
}

// LANG is kept only when its codeset is "UTF-8", with the dash, in any letter case. "UTF8", other
// codesets, empty, unset, or a value with a byte that is not valid UTF-8 all give en_US.UTF-8.
TEST(AgentLangTest, UtfEightInAnyCaseElseTheDefault) {
  struct Case {
    const char* lang;
    std::string want;
  } cases[] = {
      {"de_DE.UTF-8", "de_DE.UTF-8"}, {"en_US.utf-8", "en_US.utf-8"}, {"C.Utf-8", "C.Utf-8"},
      {"en_US.UTF8", "en_US.UTF-8"},  {"C", "en_US.UTF-8"},            {"", "en_US.UTF-8"},
      {nullptr, "en_US.UTF-8"},       {"x\xff.UTF-8", "en_US.UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_lang(c.lang), c.want) << (c.lang ? c.lang : "unset");
}

// Each failure must start nothing and must leave the state able to start on a later call.
TEST_F(SupervisorTest, StartErrorsLeaveTheSlotEmpty) {
  LocalOstrel state;
  {
    ScopedEnv bin("LUMARIS_AGENT_BINARY", std::nullopt);
    EXPECT_EQ(state.agent(), std::unexpected(std::string("agent-missing")));  // none beside the test
    // A value of only white space counts as unset.
    ScopedEnv blank("LUMARIS_AGENT_BINARY", std::string(" \t"));
    EXPECT_EQ(state.agent(), std::unexpected(std::string("agent-missing")));
  }
  {
    // An existing but nonexistent path gets past the lookup and fails at the spawn, with the error
    // text shown.
    ScopedEnv bin("LUMARIS_AGENT_BINARY", (tmp.path() / "missing").string());
    auto a = state.agent();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "agent-spawn-failed: fork/exec " + (tmp.path() / "missing").string() +
                             ": no such file or directory");
  }
  {
    // With neither LUMARIS_ROOT nor HOME set, no data root can be found.
    ScopedEnv root("LUMARIS_ROOT", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(state.agent(), std::unexpected(std::string("no-home")));
  }
  {
    testsupport::write_file(tmp.path() / "file", "");
    // The root lies under a regular file, so creating it fails with ENOTDIR, and that error code's
    // message is the answer.
    ScopedEnv root("LUMARIS_ROOT", (tmp.path() / "file" / "root").string());
    EXPECT_EQ(state.agent(), std::unexpected(std::error_code(ENOTDIR, std::generic_category()).message()));
  }
  // None of the failures above recorded a start.
  EXPECT_FALSE(fs::exists(fake.path() / "starts"));
  // The binary's path is used trimmed, and the next call starts afresh.
  ScopedEnv padded("LUMARIS_AGENT_BINARY", " " + testing::fake_agent_path() + "\n");
  ASSERT_TRUE(state.agent());
  EXPECT_EQ(fake.starts().size(), 1u);
}

// HOME is left out entirely rather than passed as "HOME=". The start still works because the
// fixture sets LUMARIS_ROOT.
TEST_F(SupervisorTest, WithoutHomeTheAgentGetsNone) {
  ScopedEnv home("HOME", std::nullopt);
  LocalOstrel state;
  ASSERT_TRUE(state.agent());
  auto env = fake.env(fake.starts()[0]);
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HOME="); }));
}

TEST(AgentBinaryTest, BesideTheExecutableAndTheDataRoot) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "with");
  fs::create_directories(tmp.path() / "folder" / "ostrel-agent");
  testsupport::write_file(tmp.path() / "with" / "ostrel-agent", "");
  // A regular file named ostrel-agent beside the given executable is found. A directory of that
  // name is not.
  EXPECT_EQ(agent_beside(tmp.path() / "with" / "desktop"), (tmp.path() / "with" / "ostrel-agent").string());
  EXPECT_EQ(agent_beside(tmp.path() / "folder" / "desktop"), std::unexpected(std::string("agent-missing")));
  {
    ScopedEnv bin("LUMARIS_AGENT_BINARY", std::string("/named/but/missing"));
    EXPECT_EQ(agent_binary(), "/named/but/missing");  // not checked
  }

  // LUMARIS_ROOT is used untrimmed. Empty counts as unset and falls back to HOME/.lumaris, and an
  // empty HOME gives the relative ".lumaris".
  ScopedEnv root("LUMARIS_ROOT", std::string(" /r "));
  EXPECT_EQ(root_dir(), " /r ");
  ScopedEnv empty_root("LUMARIS_ROOT", std::string(""));
  ScopedEnv home("HOME", std::string("/h"));
  EXPECT_EQ(root_dir(), "/h/.lumaris");
  ScopedEnv empty_home("HOME", std::string(""));
  EXPECT_EQ(root_dir(), ".lumaris");
}

TEST_F(SupervisorTest, AddressLines) {
  const std::string key = "OSTREL_AGENT_ADDR=";
  struct Case {
    const char* name;
    std::string stdout_text;
    const char* then;
    std::optional<std::string> addr;  // nullopt: agent-did-not-start
  } cases[] = {
      {"crlf", key + "127.0.0.1:4242\r\n", "sleep", "127.0.0.1:4242"},
      {"blanks trimmed", "noise\n" + key + "  127.0.0.1:5 \t\n", "sleep", "127.0.0.1:5"},
      {"first of two", key + "127.0.0.1:7\n" + key + "127.0.0.1:8\n", "sleep", "127.0.0.1:7"},
      {"no port", key + "127.0.0.1:\n", "sleep", "127.0.0.1:"},
      // A line longer than the buffer cannot be the address; the next one can.
      {"overlong line skipped", key + "127.0.0.1:" + std::string(20000, '9') + "\n" + key + "127.0.0.1:11\n",
       "sleep", "127.0.0.1:11"},
      {"blank before key", " " + key + "127.0.0.1:1\n", "exit", std::nullopt},
      {"other host", key + "10.0.0.1:80\n", "sleep", std::nullopt},
      {"brackets", key + "[::1]:80\n", "sleep", std::nullopt},
      {"every interface", key + "0.0.0.0:80\n", "sleep", std::nullopt},
      {"exits first", "starting\n", "exit", std::nullopt},
      {"overlong only", key + "127.0.0.1:" + std::string(20000, '9') + "\n", "exit", std::nullopt},
      {"invalid UTF-8 stops the reader", "\xff\n" + key + "127.0.0.1:3\n", "sleep", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own data root, so starts() holds only that case's process; its
    // environment settings override the fixture's while it lives.
    FakeAgentRoot root(tmp.path() / ("case" + std::to_string(n++)));
    root.script(Value{{"stdout_hex", base::hex_encode(c.stdout_text)}, {"then", c.then}});
    LocalOstrel state;
    auto agent = state.agent();
    if (c.addr) {
      ASSERT_TRUE(agent) << c.name << ": " << agent.error();
      EXPECT_EQ(agent->addr, *c.addr) << c.name;
    } else {
      EXPECT_EQ(agent, std::unexpected(std::string("agent-did-not-start"))) << c.name;
      EXPECT_TRUE(gone(root.starts().at(0))) << c.name << ": not killed and reaped";
    }
  }
}

TEST_F(SupervisorTest, SilentAgentIsGivenUpAfterTheWait) {
  fake.script(Value{{"stdout", ""}, {"then", "sleep"}});
  LocalOstrel state;
  EXPECT_EQ(state.agent(), std::unexpected(std::string("agent-did-not-start")));
  EXPECT_TRUE(gone(fake.starts().at(0)));
}

TEST_F(SupervisorTest, ReusedWhileRunningAndReplacedOnceExited) {
  // The log already holds text, so the check at the end shows each start appends to it instead of
  // truncating it.
  testsupport::write_file(fake.path() / "agent.log", "earlier run\n");
  LocalOstrel state;
  std::vector<std::expected<AgentHandle, std::string>> got(6);
  {
    std::vector<std::jthread> callers;
    // The jthreads join when the block ends, so all six answers are written before they are read.
    for (auto& g : got) callers.emplace_back([&] { g = state.agent(); });
  }
  ASSERT_TRUE(got[0]) << got[0].error();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->addr, got[0]->addr);
    EXPECT_EQ(g->secret, got[0]->secret);
  }
  ASSERT_EQ(fake.starts().size(), 1u);  // one start for all first callers

  int first = fake.starts()[0];
  ::kill(first, SIGKILL);
  // Until the process has fully ended the exit check still finds it running.
  std::expected<AgentHandle, std::string> next;
  // After SIGKILL, agent() may still hand back the old handle. The loop retries until it gets a
  // new secret or an error.
  ASSERT_TRUE(testsupport::poll_until([&] {
    next = state.agent();
    return !next || next->secret != got[0]->secret;
  }));
  ASSERT_TRUE(next) << next.error();
  ASSERT_EQ(fake.starts().size(), 2u);
  EXPECT_TRUE(gone(first));  // reaped
  // The replacement is then reused like the first agent.
  EXPECT_EQ(state.agent()->secret, next->secret);

  auto log = testsupport::read_file(fake.path() / "agent.log");
  EXPECT_EQ(log, "earlier run\nfake agent " + std::to_string(first) + " started\nfake agent " +
                     std::to_string(fake.starts()[1]) + " started\n");
}

TEST_F(SupervisorTest, ShutdownClosesRelaysAndEndsTheAgent) {
  LocalOstrel state;
  // Socket ids start at 1 and go up by one per call.
  uint32_t a = state.next_socket_id(), b = state.next_socket_id();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  auto [a_send, a_queue] = make_outbound_queue();
  auto [b_send, b_queue] = make_outbound_queue();
  state.sockets()->insert(a, std::move(a_send));
  state.sockets()->insert(b, std::move(b_send));
  // One text is queued on socket a only, so the drains below can tell the two sockets apart.
  EXPECT_TRUE(state.sockets()->send(a, Outbound{Outbound::Kind::kText, "x"}));
  ASSERT_TRUE(state.agent());
  int pid = fake.starts()[0];

  state.close_all_sockets();  // a page load: relays end, the agent stays
  // Each queue yields what was queued, then Close, then its end.
  auto drain = [](OutboundReceiver& q) {
    std::vector<Outbound::Kind> got;
    bool ended = false;
    while (auto item = q.take(&ended)) got.push_back(item->kind);
    return std::pair(got, ended);
  };
  using K = Outbound::Kind;
  EXPECT_EQ(drain(a_queue), std::pair(std::vector<K>{K::kText, K::kClose}, true));
  EXPECT_EQ(drain(b_queue), std::pair(std::vector<K>{K::kClose}, true));
  // After close_all_sockets, the registry no longer holds a, sends to b fail, and the agent
  // process is still alive.
  EXPECT_FALSE(state.sockets()->contains(a));
  EXPECT_FALSE(state.sockets()->send(b, Outbound{K::kText, "late"}));
  EXPECT_FALSE(gone(pid));

  state.shutdown();
  EXPECT_TRUE(gone(pid));
  state.shutdown();  // nothing left: no signal to a reaped process
}

// The app ends while commands wait on an agent that never prints its
// address: the waits end at once, that agent is killed and reaped, and no
// command starts another one, then or later.
TEST_F(SupervisorTest, ShutdownDuringAStartEndsItAndStartsNothingAfter) {
  fake.script(Value{{"wait_for", "go"}});
  LocalOstrel state;
  std::vector<std::expected<AgentHandle, std::string>> answers(3, std::unexpected(std::string("not yet")));
  std::atomic<int> answered = 0;
  std::vector<std::jthread> commands;
  for (auto& answer : answers) {
    commands.emplace_back([&] {
      answer = state.agent();
      answered++;
    });
  }
  ASSERT_TRUE(testsupport::poll_until([&] { return fs::exists(fake.path() / "starts"); }));
  int pid = fake.starts()[0];
  state.shutdown();
  EXPECT_TRUE(gone(pid));
  // Bounded: without the stop each would wait out the address wait in turn.
  ASSERT_TRUE(testsupport::poll_until([&] { return answered == 3; }, std::chrono::seconds(5)));
  // Clearing the vector joins the threads before the answers are read.
  commands.clear();
  for (const auto& answer : answers) EXPECT_FALSE(answer);
  auto late = state.agent();
  ASSERT_FALSE(late);
  // After shutdown, agent() refuses with kAppEnding and records no second start.
  EXPECT_EQ(late.error(), kAppEnding);
  EXPECT_EQ(fake.starts().size(), 1u);
}

}  // namespace
}  // namespace ostrel::local_ostrel
