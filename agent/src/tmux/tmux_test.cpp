// Tests of tmux runs and the Manager on a private tmux server.
#include "tmux/tmux.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

namespace ostrel::tmux {
namespace {

namespace fs = std::filesystem;
using testsupport::poll_until;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TmuxSocket;
using Words = std::vector<std::string>;

TEST(TmuxArgs, SettingsStandBeforeTheWords) {
  struct Case {
    Settings settings;
    Words want;
  };
  const Words words = {"has-session", "-t", "=ws-x"};
  const Case cases[] = {
      {{}, {"has-session", "-t", "=ws-x"}},
      {{"lumaris", "/dev/null"}, {"-L", "lumaris", "-f", "/dev/null", "has-session", "-t", "=ws-x"}},
      {{"", "/dev/null"}, {"-f", "/dev/null", "has-session", "-t", "=ws-x"}},
      {{"lumaris", ""}, {"-L", "lumaris", "has-session", "-t", "=ws-x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(args(c.settings, words), c.want) << c.settings.socket << "|" << c.settings.config;
  }
}

TEST(TmuxCommand, NamesTheGivenServerAndNothingElse) {
  auto p = command(base::Context::background(), Settings{"sock", "conf"},
                   {"kill-session", "-t", "=ws-a"});
  ASSERT_FALSE(p.cmd.argv.empty());
  EXPECT_EQ(fs::path(p.cmd.argv[0]).filename(), "tmux");
  EXPECT_EQ(Words(p.cmd.argv.begin() + 1, p.cmd.argv.end()),
            (Words{"-L", "sock", "-f", "conf", "kill-session", "-t", "=ws-a"}));
  // Inherits our environment and reads nothing unless the caller says so.
  EXPECT_FALSE(p.cmd.env.has_value());
  EXPECT_FALSE(p.cmd.stdin_data.has_value());
}

TEST(TmuxSettings, EnvironmentSettingsAreReadWhenAsked) {
  struct Var {
    const char* name;
    std::optional<std::string> saved;
  } vars[] = {{"OSTREL_TMUX_SOCKET", {}}, {"OSTREL_TMUX_CONFIG", {}}};
  for (Var& v : vars) {
    if (const char* old = getenv(v.name)) v.saved = old;
  }
  struct Case {
    std::optional<std::string> socket, config;
    Settings want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {"", "", {}},
      {"lumaris", std::nullopt, {"lumaris", ""}},
      {"lumaris", "/etc/t.conf", {"lumaris", "/etc/t.conf"}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string>* values[] = {&c.socket, &c.config};
    for (size_t i = 0; i < 2; i++) {
      if (*values[i]) {
        setenv(vars[i].name, (*values[i])->c_str(), 1);
      } else {
        unsetenv(vars[i].name);
      }
    }
    Settings got = environment_settings();
    EXPECT_EQ(got.socket, c.want.socket);
    EXPECT_EQ(got.config, c.want.config);
  }
  for (const Var& v : vars) {
    if (v.saved) {
      setenv(v.name, v.saved->c_str(), 1);
    } else {
      unsetenv(v.name);
    }
  }
}

TEST(TmuxTargets, AreExactAndFormatSafe) {
  EXPECT_EQ(session_target("ws-a"), "=ws-a");
  EXPECT_EQ(pane_target("ws-a"), "=ws-a:");
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"/plain/dir", "/plain/dir"}, {"/a#S/b", "/a##S/b"}, {"##", "####"}, {"#{pane_id}", "##{pane_id}"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_format(in), want) << in;
}

// A Manager on a private server with its own sessions.
class TmuxManagerTest : public ::testing::Test {
 protected:
  TmuxManagerTest() : manager_(Settings{socket_.name(), "/dev/null"}) {}

  // A session running `sh -c SCRIPT` in `dir`; the script gets the session's
  // own file (dir/NAME.out) as $0.
  void start(const std::string& name, const std::string& script, const std::string& dir = "") {
    std::string d = dir.empty() ? tmp_.str() : dir;
    auto st = manager_.new_session(ctx_, name, d, {"sh", "-c", script, out(name)},
                                   base::environ_list());
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  std::string out(const std::string& name) const { return (tmp_.path() / (name + ".out")).string(); }
  bool exists(const std::string& name) const {
    return socket_.run({"has-session", "-t", "=" + name});
  }

  TmuxSocket socket_;
  TempDir tmp_;
  Manager manager_;
  base::ContextPtr ctx_ = base::Context::background();
};

// tmux resolves a plain "-t ws-a" to "ws-a1" when no ws-a exists; every
// operation must address ws-a alone.
TEST_F(TmuxManagerTest, NeighbourWithLongerNameIsNeverReached) {
  start("ws-a1", "stty raw -echo; cat > \"$0\"");
  EXPECT_TRUE(manager_.has_session(ctx_, "ws-a1"));
  EXPECT_FALSE(manager_.has_session(ctx_, "ws-a"));
  EXPECT_FALSE(manager_.has_session(ctx_, "ws-"));

  EXPECT_TRUE(manager_.kill_session(ctx_, "ws-a").has_value());
  EXPECT_TRUE(exists("ws-a1"));

  auto enter = manager_.submit_enter(ctx_, "ws-a");
  ASSERT_FALSE(enter.has_value());
  EXPECT_EQ(enter.error().message().rfind("tmux send-keys Enter ws-a: exit status 1: ", 0), 0u)
      << enter.error().message();

  EXPECT_FALSE(manager_.capture_pane(ctx_, "ws-a").has_value());

  auto paste = manager_.paste(ctx_, "ws-a", "x");
  ASSERT_FALSE(paste.has_value());
  EXPECT_EQ(paste.error().message(), "tmux paste: no session ws-a");

  // Now with ws-a present too: each operation lands on ws-a only.
  start("ws-a", "stty raw -echo; printf 'I am ws-a\\n'; cat > \"$0\"");
  ASSERT_TRUE(poll_until([&] {
    auto c = manager_.capture_pane(ctx_, "ws-a");
    return c && c->find("I am ws-a") != std::string::npos;
  }));
  ASSERT_TRUE(manager_.paste(ctx_, "ws-a", "hi").has_value());
  ASSERT_TRUE(manager_.submit_enter(ctx_, "ws-a").has_value());
  EXPECT_TRUE(poll_until([&] { return read_file(out("ws-a")) == "hi\r"; }));
  EXPECT_EQ(read_file(out("ws-a1")), "");

  ASSERT_TRUE(manager_.kill_session(ctx_, "ws-a").has_value());
  EXPECT_FALSE(exists("ws-a"));
  EXPECT_TRUE(exists("ws-a1"));
}

TEST_F(TmuxManagerTest, PasteDeliversTextByteForByteWithoutAKeyPress) {
  start("ws-p", "stty raw -echo; cat > \"$0\"");
  const std::string text = "one\ntwo\tx\x01y \xc3\xa9";
  ASSERT_TRUE(manager_.paste(ctx_, "ws-p", text).has_value());
  // paste-buffer turns each line feed into a carriage return; nothing else
  // changes and nothing is added.
  const std::string want = "one\rtwo\tx\x01y \xc3\xa9";
  ASSERT_TRUE(poll_until([&] { return read_file(out("ws-p")).size() >= want.size(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_file(out("ws-p")), want);
  // The buffer is gone after the paste.
  std::string buffers;
  socket_.run({"list-buffers"}, &buffers);
  EXPECT_EQ(buffers.find("ostrel-send-ws-p"), std::string::npos) << buffers;
}

TEST_F(TmuxManagerTest, FolderWithHashIsUsedLiterally) {
  fs::path dir = tmp_.path() / "a#S b#{pane_id}";
  fs::create_directories(dir);
  start("ws-h", "pwd -P > \"$0\"; exec sleep 60", dir.string());
  ASSERT_TRUE(poll_until([&] { return !read_file(out("ws-h")).empty(); }));
  EXPECT_EQ(read_file(out("ws-h")), dir.string() + "\n");
}

// tmux itself would start these sessions in the caller's working folder.
TEST_F(TmuxManagerTest, FolderThatCannotBeEnteredIsRefusedBeforeTmuxRuns) {
  testsupport::write_file(tmp_.path() / "file", "not a folder");
  const std::string missing = (tmp_.path() / "gone").string();
  const std::string file = (tmp_.path() / "file").string();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "tmux new-session ws-m: chdir " + missing + ": no such file or directory: "},
      {file, "tmux new-session ws-m: chdir " + file + ": not a directory: "},
      {"", "tmux new-session ws-m: chdir : no such file or directory: "},
  };
  for (const auto& [dir, want] : cases) {
    auto st = manager_.new_session(ctx_, "ws-m", dir, {"sh", "-c", "pwd > \"$0\"; exec sleep 60", out("ws-m")},
                                   base::environ_list());
    ASSERT_FALSE(st.has_value()) << dir;
    EXPECT_EQ(st.error().message(), want);
    EXPECT_FALSE(exists("ws-m")) << dir;
  }
}

TEST_F(TmuxManagerTest, NewSessionUsesExactlyTheGivenEnvironmentAndHidesStatus) {
  setenv("LUMARIS_TMUX_TEST_OURS", "1", 1);
  auto st = manager_.new_session(ctx_, "ws-e", tmp_.str(), {"sh", "-c", "env > \"$0\"; exec sleep 60", out("ws-e")},
                                 {"PATH=/usr/bin:/bin", "GIVEN=yes"});
  unsetenv("LUMARIS_TMUX_TEST_OURS");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(poll_until([&] { return !read_file(out("ws-e")).empty(); }));
  std::string env = read_file(out("ws-e"));
  EXPECT_NE(env.find("GIVEN=yes\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("LUMARIS_TMUX_TEST_OURS"), std::string::npos) << env;

  std::string status;
  ASSERT_TRUE(socket_.run({"show-options", "-t", "=ws-e:", "-v", "status"}, &status));
  EXPECT_EQ(status, "off\n");
}

TEST_F(TmuxManagerTest, FailuresCarryStepNameCauseAndOutput) {
  start("ws-d", "exec sleep 60");
  auto dup = manager_.new_session(ctx_, "ws-d", tmp_.str(), {"sleep", "60"}, base::environ_list());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "tmux new-session ws-d: exit status 1: duplicate session: ws-d\n");

  // Only standard output is kept: tmux's complaint on standard error stays out.
  auto cap = manager_.capture_pane(ctx_, "ws-missing");
  ASSERT_FALSE(cap.has_value());
  EXPECT_EQ(cap.error().message(), "tmux capture-pane ws-missing: exit status 1");

  auto enter = manager_.submit_enter(ctx_, "ws-missing");
  ASSERT_FALSE(enter.has_value());
  EXPECT_EQ(enter.error().message(),
            "tmux send-keys Enter ws-missing: exit status 1: can't find session: ws-missing\n");
}

// Killing the server's last session makes the server exit on its own; a
// client that reaches it meanwhile (a resume, or a stop and a start) is
// dropped with "server exited unexpectedly". A stand-in tmux first on PATH
// plays that client for the first DROPS runs, then hands over to tmux.
TEST_F(TmuxManagerTest, NewSessionDroppedByAnExitingServerIsRunAgain) {
  auto real = base::look_path("tmux");
  ASSERT_TRUE(real.has_value());
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path runs = tmp_.path() / "runs";
  testsupport::write_file(bin / "tmux",
                          "#!/bin/sh\n"
                          "echo \"$5\" >> '" + runs.string() + "'\n"
                          "if [ \"$(wc -l < '" + runs.string() + "')\" -le \"$DROPS\" ]; then\n"
                          "  echo 'server exited unexpectedly'; exit 1\n"
                          "fi\n"
                          "exec '" + *real + "' \"$@\"\n");
  fs::permissions(bin / "tmux", fs::perms::owner_all);
  const std::string path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);

  struct Case {
    int drops;
    bool ok;
    int runs;  // of new-session
  };
  const Case cases[] = {{0, true, 1}, {2, true, 3}, {100, false, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drops);
    fs::remove(runs);
    setenv("DROPS", std::to_string(c.drops).c_str(), 1);
    auto st = manager_.new_session(ctx_, "ws-k", tmp_.str(), {"sleep", "60"}, base::environ_list());
    int lines = 0;
    std::istringstream log(read_file(runs));
    for (std::string line; std::getline(log, line);) lines += line == "new-session";
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(lines, c.runs);
      EXPECT_TRUE(exists("ws-k"));
      EXPECT_TRUE(manager_.kill_session(ctx_, "ws-k").has_value());
    } else {
      EXPECT_EQ(lines, c.runs);
      EXPECT_EQ(st.error().message(),
                "tmux new-session ws-k: exit status 1: server exited unexpectedly\n");
    }
  }
  // Any other failure is answered at once.
  setenv("DROPS", "0", 1);
  start("ws-d", "exec sleep 60");
  fs::remove(runs);
  EXPECT_FALSE(manager_.new_session(ctx_, "ws-d", tmp_.str(), {"sleep", "60"}, base::environ_list()));
  EXPECT_EQ(read_file(runs), "new-session\n");
  setenv("PATH", path.c_str(), 1);
  unsetenv("DROPS");
}

// tmux builds a new pane's environment from its server's, taken when the
// server started: a session started after the agent was restarted with a new
// key must still get exactly the agent's environment, and no value may stand
// on a command line, which every user can read.
TEST_F(TmuxManagerTest, NewSessionOnARunningServerGetsTheGivenEnvironmentOffTheCommandLine) {
  auto real = base::look_path("tmux");
  ASSERT_TRUE(real.has_value());
  const fs::path bin = tmp_.path() / "bin";
  const fs::path staging = tmp_.path() / "staging";
  fs::create_directories(bin);
  fs::create_directories(staging);
  const fs::path argv_log = tmp_.path() / "argv.log";
  testsupport::write_file(bin / "tmux", "#!/bin/sh\necho \"$*\" >> '" + argv_log.string() +
                                            "'\nexec '" + *real + "' \"$@\"\n");
  fs::permissions(bin / "tmux", fs::perms::owner_all);
  const std::string path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const char* tmpdir = getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  setenv("TMPDIR", staging.c_str(), 1);

  // The server starts with the environment of an earlier run.
  ASSERT_TRUE(manager_.new_session(ctx_, "ws-old", tmp_.str(), {"sleep", "60"},
                                   {"PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=sk-old-key", "OLD_ONLY=1"}));
  const Words given = {"PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=sk-new-key", "TERM=xterm-256color",
                       "ANTHROPIC_BASE_URL=http://127.0.0.1:9", "TWICE=1", "TWICE=2 with blanks"};
  // The first process's own environment, as the launcher handed it on.
  auto st = manager_.new_session(ctx_, "ws-new", tmp_.str(),
                                 {"sh", "-c", "tr '\\0' '\\n' < /proc/$$/environ > \"$0\"; exec sleep 60",
                                  out("ws-new")},
                                 given);
  setenv("PATH", path.c_str(), 1);
  if (saved_tmpdir) {
    setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(poll_until([&] { return !read_file(out("ws-new")).empty(); }));

  std::map<std::string, std::string> got;
  std::istringstream lines(read_file(out("ws-new")));
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::set<std::string> keys;
  for (const auto& [k, v] : got) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "PATH", "PWD", "TERM",
                                         "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "TMUX", "TMUX_PANE",
                                         "TWICE"}));
  EXPECT_EQ(got["ANTHROPIC_API_KEY"], "sk-new-key");
  EXPECT_EQ(got["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");
  EXPECT_EQ(got["TWICE"], "2 with blanks");
  // The pane's own terminal type, not the agent's.
  EXPECT_NE(got["TERM"], "xterm-256color");
  EXPECT_EQ(got["PWD"], tmp_.str());

  const std::string argv = read_file(argv_log);
  EXPECT_NE(argv.find("new-session"), std::string::npos) << argv;
  for (const char* value : {"sk-new-key", "sk-old-key", "127.0.0.1:9"}) {
    EXPECT_EQ(argv.find(value), std::string::npos) << value << " on a command line:\n" << argv;
  }
  // The hand-over's FIFO and folder are gone once the value was taken.
  EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(TmuxManagerTest, MissingSessionOrServerIsNotAFailureToKill) {
  // No server runs on this socket yet.
  EXPECT_FALSE(manager_.has_session(ctx_, "ws-none"));
  EXPECT_TRUE(manager_.kill_session(ctx_, "ws-none").has_value());
}

TEST_F(TmuxManagerTest, EndedContextFailsTheRun) {
  start("ws-c", "exec sleep 60");
  auto ended = base::Context::with_cancel(ctx_);
  ended->cancel();
  EXPECT_FALSE(manager_.has_session(ended, "ws-c"));
  EXPECT_FALSE(manager_.submit_enter(ended, "ws-c").has_value());
  auto cap = manager_.capture_pane(ended, "ws-c");
  ASSERT_FALSE(cap.has_value());
  // The capture error keeps the run's error as its cause.
  EXPECT_TRUE(cap.error().is(base::canceled_error()));
  EXPECT_EQ(cap.error().message(), "tmux capture-pane ws-c: context canceled");
  EXPECT_TRUE(manager_.has_session(ctx_, "ws-c"));
}

}  // namespace
}  // namespace ostrel::tmux
