#include "ptyx/attach_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/support.h"
#include "tmux/tmux.h"

namespace ostrel::ptyx {
namespace {

using testsupport::poll_until;

// Reads a session's output on a thread of its own until the read fails.
// Closes the session when it goes, so a failed assertion cannot leave the
// thread blocked in a read.
class Collector {
 public:
  explicit Collector(AttachClient& s)
      : session_(s), thread_([this, &s] {
          char buf[8192];
          while (true) {
            auto n = s.read(buf);
            std::lock_guard lock(mu_);
            if (!n) {
              error_ = n.error();
              return;
            }
            out_.append(buf, *n);
          }
        }) {}
  ~Collector() {
    (void)session_.close();
    thread_.join();
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::optional<base::Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  bool saw(const std::string& needle) {
    return poll_until([&] { return output().find(needle) != std::string::npos; });
  }
  bool ended() {
    return poll_until([&] { return error().has_value(); });
  }

 private:
  AttachClient& session_;
  std::mutex mu_;
  std::string out_;
  std::optional<base::Error> error_;
  std::thread thread_;
};

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class AttachClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The attach client refuses to nest inside a tmux the tests run in, and
    // cannot open a terminal without TERM.
    unsetenv("TMUX");
    setenv("TERM", "xterm-256color", 0);
    saved_ = tmux::settings();
    tmux::set_settings({socket_.name(), "/dev/null"});
  }
  void TearDown() override { tmux::set_settings(saved_); }

  // A session running `cat` after printing `banner`.
  void start(const std::string& name, const std::string& banner) {
    ASSERT_TRUE(socket_.run({"new-session", "-d", "-s", name, "-x", "80", "-y", "24", "sh", "-c",
                             "printf '%s\\n' " + banner + "; exec cat"}));
  }
  std::string capture(const std::string& name) {
    std::string out;
    socket_.run({"capture-pane", "-p", "-t", tmux::pane_target(name)}, &out);
    return out;
  }

  testsupport::TmuxSocket socket_;
  tmux::Settings saved_;
};

TEST_F(AttachClientTest, AttachSeesOutputAndTypesIntoItsOwnSessionOnly) {
  start("ws-a", "banner-of-a");
  start("ws-a1", "banner-of-a1");
  auto s = AttachClient::attach("ws-a");
  ASSERT_TRUE(s) << s.error().message();
  Collector out(**s);
  ASSERT_TRUE((*s)->resize(24, 80));
  EXPECT_TRUE(out.saw("banner-of-a"));

  ASSERT_TRUE((*s)->write("typed-into-a\r"));
  EXPECT_TRUE(poll_until([&] { return capture("ws-a").find("typed-into-a") != std::string::npos; }));
  EXPECT_TRUE(out.saw("typed-into-a"));
  EXPECT_EQ(capture("ws-a1").find("typed-into-a"), std::string::npos);
  EXPECT_EQ(out.output().find("banner-of-a1"), std::string::npos);
  EXPECT_TRUE((*s)->close());
}

// With only "ws-a1" running, tmux would take "ws-a" as a prefix of it; the
// exact target refuses instead.
TEST_F(AttachClientTest, NeighbourWithLongerNameIsNeverReached) {
  start("ws-a1", "banner-of-a1");
  auto s = AttachClient::attach("ws-a");
  ASSERT_TRUE(s) << s.error().message();
  Collector out(**s);
  (void)(*s)->write("typed-into-a\r");
  EXPECT_TRUE(out.ended());
  EXPECT_TRUE(out.error()->is(ended_error())) << out.error()->message();
  EXPECT_NE(out.output().find("can't find session"), std::string::npos) << out.output();
  EXPECT_EQ(out.output().find("banner-of-a1"), std::string::npos);
  EXPECT_EQ(capture("ws-a1").find("typed-into-a"), std::string::npos);
  EXPECT_TRUE((*s)->close());
}

TEST_F(AttachClientTest, UnknownSessionShowsTmuxComplaintThenEnds) {
  start("ws-other", "x");
  auto s = AttachClient::attach("ws-missing");
  ASSERT_TRUE(s) << s.error().message();
  Collector out(**s);
  EXPECT_TRUE(out.ended());
  EXPECT_NE(out.output().find("ws-missing"), std::string::npos) << out.output();
  EXPECT_TRUE((*s)->close());
}

TEST_F(AttachClientTest, ResizeReachesTmuxAsClientSize) {
  start("ws-a", "banner-of-a");
  auto s = AttachClient::attach("ws-a");
  ASSERT_TRUE(s) << s.error().message();
  Collector out(**s);
  auto client_size = [&] {
    std::string o;
    socket_.run({"list-clients", "-t", tmux::session_target("ws-a"), "-F",
                 "#{client_width}x#{client_height}"},
                &o);
    return o;
  };
  ASSERT_TRUE((*s)->resize(30, 100));
  EXPECT_TRUE(poll_until([&] { return client_size() == "100x30\n"; })) << client_size();
  ASSERT_TRUE((*s)->resize(40, 120));
  EXPECT_TRUE(poll_until([&] { return client_size() == "120x40\n"; })) << client_size();
  EXPECT_TRUE((*s)->close());
}

// Closing kills and reaps the client, interrupts a blocked read, leaves no
// descriptor behind and keeps the tmux session running.
TEST_F(AttachClientTest, CloseKillsAndReapsOnlyTheClient) {
  start("ws-a", "banner-of-a");
  size_t before = open_descriptors();
  auto s = AttachClient::attach("ws-a");
  ASSERT_TRUE(s) << s.error().message();
  pid_t pid = (*s)->pid();
  {
    Collector out(**s);
    ASSERT_TRUE((*s)->resize(24, 80));
    ASSERT_TRUE(out.saw("banner-of-a"));
    EXPECT_TRUE((*s)->close());
    EXPECT_TRUE(out.ended());
  }
  EXPECT_TRUE(process_gone(pid)) << "client " << pid << " is still running or a zombie";
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(socket_.run({"has-session", "-t", tmux::session_target("ws-a")}));

  char buf[16];
  auto r = (*s)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(closed_error()));
  EXPECT_TRUE((*s)->write("x").error().is(closed_error()));
  EXPECT_FALSE((*s)->resize(10, 10));
  EXPECT_TRUE((*s)->close());  // a second close does nothing

  // Destroying without close() does the same.
  auto t = AttachClient::attach("ws-a");
  ASSERT_TRUE(t) << t.error().message();
  pid = (*t)->pid();
  t->reset();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(AttachClientTest, AttachFailsWhenTmuxCannotStart) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  auto s = AttachClient::attach("ws-a");
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("executable file not found"), std::string::npos)
      << s.error().message();
}

}  // namespace
}  // namespace ostrel::ptyx
