// Tests of the environment hand-over between the agent and a session's launcher.
#include "tmux/launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "tests/support/support.h"

namespace ostrel::tmux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

TEST(LaunchEnvironment, HandedEntriesWithThePanesOwnKeys) {
  struct Case {
    const char* name;
    Words handed;
    Words own;
    Words want;
  };
  // Each case passes through encode_environment first, so launch_environment sees the NUL-ended
  // bytes the FIFO carries. In the pane-key case, the handed TERM, PWD and TMUX give way to the
  // values in `own`, and they follow A=1 in kPaneKeys order; `own`'s OTHER is not taken.
  const Case cases[] = {
      {"as handed, in order", {"B=2", "A=1", "EMPTY="}, {"OURS=x"}, {"B=2", "A=1", "EMPTY="}},
      {"a later entry overrides in the earlier one's place",
       {"A=1", "B=2", "A=3"}, {}, {"A=3", "B=2"}},
      {"entries without = are dropped", {"JUNK", "A=1", ""}, {}, {"A=1"}},
      {"values keep every byte after the first =", {"A=x=y \t\n"}, {}, {"A=x=y \t\n"}},
      {"tmux's own keys of the pane win",
       {"TERM=xterm-256color", "PWD=/agent", "A=1", "TMUX=/stale"},
       {"TERM=tmux-256color", "TMUX=/tmp/tmux-0/s,1,0", "TMUX_PANE=%3", "PWD=/work", "OTHER=no"},
       {"A=1", "TERM=tmux-256color", "TMUX=/tmp/tmux-0/s,1,0", "TMUX_PANE=%3", "PWD=/work"}},
      {"a pane key tmux did not set is not taken from the agent", {"TMUX_PANE=%9", "A=1"}, {}, {"A=1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launch_environment(encode_environment(c.handed), c.own), c.want) << c.name;
  }
}

class HandOverTest : public ::testing::Test {
 protected:
  // TMPDIR points at this test's own folder, so each hand-over's private folder appears there and
  // TearDown can check that nothing is left. The earlier value is kept for TearDown to restore.
  void SetUp() override {
    if (const char* t = getenv("TMPDIR")) saved_ = t;
    setenv("TMPDIR", tmp_.str().c_str(), 1);
  }
  // TMPDIR is restored, or unset when it had none, so later tests see the process as before.
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    // Whatever happened, nothing of a hand-over is left behind.
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
  }

  testsupport::TempDir tmp_;
  // Empty when TMPDIR was unset at SetUp.
  std::optional<std::string> saved_;
  base::ContextPtr ctx_ = base::Context::background();
};

TEST_F(HandOverTest, TheLauncherReadsWhatTheAgentHands) {
  auto h = HandOver::create();
  ASSERT_TRUE(h) << h.error().message();
  const fs::path fifo = h->fifo();
  // The FIFO sits inside its own folder, one level below TMPDIR: the folder is owner-only (0700)
  // and the FIFO owner read/write (0600).
  EXPECT_EQ(fifo.parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::status(fifo.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(fifo).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // More than a pipe holds at once.
  const Words env = {"SECRET=" + std::string(200 << 10, 's'), "A=1"};
  base::Result<std::string> read;
  // The reader needs its own thread. The entry is 200 << 10 = 204800 bytes, so hand() blocks
  // writing until the launcher side drains the FIFO, and a single thread would stall.
  std::thread launcher([&] { read = read_handed_environment(fifo, 10s); });
  // `ended` never says yes, so only the 10-second limit could end this wait.
  auto handed = h->hand(ctx_, env, 10s, [] { return false; });
  launcher.join();
  ASSERT_TRUE(handed) << handed.error().message();
  ASSERT_TRUE(read) << read.error().message();
  // The launcher's side returns the raw bytes, so they are compared with the encoded form, not the
  // entries.
  EXPECT_EQ(*read, encode_environment(env));
  // Gone as soon as it was handed over.
  EXPECT_FALSE(fs::exists(fifo.parent_path()));
}

TEST_F(HandOverTest, ALauncherThatNeverComesEndsTheWait) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool ended;
    std::string want;
  };
  const Case cases[] = {
      {"the limit", 300ms, false,
       "hand over the environment: the session's launcher did not start"},
      {"the pane's command ended", 1h, true,
       "hand over the environment: the session ended before its launcher read it"},
  };
  for (const Case& c : cases) {
    // Each case makes a fresh HandOver. It goes at the end of the iteration, so TearDown's check
    // also covers failed hand-overs.
    auto h = HandOver::create();
    ASSERT_TRUE(h) << h.error().message();
    // In the first case no reader ever opens the FIFO, so the wait ends after 300 ms. In the
    // second, `ended` says yes when first asked, so the hour-long limit never matters.
    auto handed = h->hand(ctx_, {"A=1"}, c.limit, [&] { return c.ended; });
    ASSERT_FALSE(handed) << c.name;
    EXPECT_EQ(handed.error().message(), c.want) << c.name;
  }
}

TEST_F(HandOverTest, AnAgentThatNeverWritesEndsTheLaunchersWait) {
  auto h = HandOver::create();
  ASSERT_TRUE(h) << h.error().message();
  // Nothing ever opens the FIFO to write, so the read gives up after 300 ms and its error names
  // the FIFO's path.
  auto read = read_handed_environment(h->fifo(), 300ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + h->fifo() + ": no environment came");
}

}  // namespace
}  // namespace ostrel::tmux
