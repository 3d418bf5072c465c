// Tests of one attach client against a private tmux server.
#include "ptyx/attach_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "tests/support/support.h"
#include "tmux/tmux.h"

namespace ostrel::ptyx {
namespace {

using testsupport::poll_until;

// Reads a client's output on the test's thread, waiting on its descriptor
// as the terminal connection does.
class Reader {
 public:
  explicit Reader(AttachClient& c) : client_(c) {}

  // Reads until `done` holds, the client ends or ten seconds pass.
  bool read_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      char buf[8192];
      while (!error_) {
        auto n = client_.read(buf);
        if (!n) {
          error_ = n.error();
        } else if (*n == 0) {
          break;
        } else {
          out_.append(buf, *n);
        }
      }
      if (done()) return true;
      if (error_) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{client_.fd(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }
  bool saw(const std::string& needle) {
    return read_until([&] { return out_.find(needle) != std::string::npos; });
  }
  bool ended() { return read_until([&] { return error_.has_value(); }); }

  const std::string& output() const { return out_; }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  AttachClient& client_;
  std::string out_;
  std::optional<base::Error> error_;
};

// Types all of `keys`, waiting for room as the terminal connection does.
bool type(AttachClient& c, std::string_view keys) {
  for (int round = 0; !keys.empty() && round < 1000; ++round) {
    auto n = c.write(keys);
    if (!n) return false;
    keys.remove_prefix(*n);
    if (keys.empty()) break;
    pollfd p{c.fd(), POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return keys.empty();
}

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
  }

  // The private server is reached through the settings given.
  base::Result<std::unique_ptr<AttachClient>> attach(const std::string& name) {
    return AttachClient::attach(settings_, name);
  }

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
  const tmux::Settings settings_{socket_.name(), "/dev/null"};
};

TEST_F(AttachClientTest, AttachSeesOutputAndTypesIntoItsOwnSessionOnly) {
  start("ws-a", "banner-of-a");
  start("ws-a1", "banner-of-a1");
  auto s = attach("ws-a");
  ASSERT_TRUE(s) << s.error().message();
  Reader out(**s);
  ASSERT_TRUE((*s)->resize(24, 80));
  EXPECT_TRUE(out.saw("banner-of-a"));

  // Whatever terminal the tests run in, the client is the viewers' kind.
  std::string terminal;
  socket_.run({"list-clients", "-F", "#{client_termname} #{client_termfeatures}"}, &terminal);
  EXPECT_EQ(terminal.rfind("xterm-256color ", 0), 0u) << terminal;
  EXPECT_NE(terminal.find("RGB"), std::string::npos) << terminal;

  // A client takes keys once it is the writer.
  ASSERT_TRUE((*s)->become_writer(std::nullopt));
  ASSERT_TRUE(type(**s, "typed-into-a\r"));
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
  auto s = attach("ws-a");
  ASSERT_TRUE(s) << s.error().message();
  Reader out(**s);
  (void)type(**s, "typed-into-a\r");
  EXPECT_TRUE(out.ended());
  EXPECT_TRUE(out.error()->is(ended_error())) << out.error()->message();
  EXPECT_NE(out.output().find("can't find session"), std::string::npos) << out.output();
  EXPECT_EQ(out.output().find("banner-of-a1"), std::string::npos);
  EXPECT_EQ(capture("ws-a1").find("typed-into-a"), std::string::npos);
  EXPECT_TRUE((*s)->close());
}

TEST_F(AttachClientTest, UnknownSessionShowsTmuxComplaintThenEnds) {
  start("ws-other", "x");
  auto s = attach("ws-missing");
  ASSERT_TRUE(s) << s.error().message();
  Reader out(**s);
  EXPECT_TRUE(out.ended());
  EXPECT_NE(out.output().find("ws-missing"), std::string::npos) << out.output();
  EXPECT_TRUE((*s)->close());
}

// The window has the writer's size alone: clients of other sizes, or of
// none, leave it as it is.
TEST_F(AttachClientTest, WindowTakesTheWritersSizeOnly) {
  start("ws-a", "banner-of-a");
  auto window = [&] {
    std::string o;
    socket_.run({"display-message", "-p", "-t", tmux::pane_target("ws-a"), "#{window_width}x#{window_height}"}, &o);
    return o;
  };
  auto flags = [&] {
    std::string o;
    socket_.run({"list-clients", "-t", tmux::session_target("ws-a"), "-F",
                 "#{client_width}x#{client_height} #{client_flags}"},
                &o);
    return o;
  };
  auto sizeless = attach("ws-a");
  ASSERT_TRUE(sizeless) << sizeless.error().message();
  Reader sizeless_out(**sizeless);
  EXPECT_TRUE(sizeless_out.saw("banner-of-a"));
  auto writer = attach("ws-a");
  ASSERT_TRUE(writer) << writer.error().message();
  Reader writer_out(**writer);
  ASSERT_TRUE((*writer)->resize(40, 120));
  EXPECT_TRUE(writer_out.saw("banner-of-a"));
  EXPECT_TRUE(poll_until([&] { return flags().find("120x40") != std::string::npos; })) << flags();
  EXPECT_EQ(window(), "80x24\n") << "clients that are not the writer";

  ASSERT_TRUE((*writer)->become_writer(std::pair<uint16_t, uint16_t>{30, 100}));
  EXPECT_FALSE((*writer)->read_only());
  EXPECT_EQ(window(), "100x30\n");
  ASSERT_TRUE((*writer)->size_window(20, 60));
  EXPECT_EQ(window(), "60x20\n");
  EXPECT_NE(flags().find("read-only"), std::string::npos) << "the other client: " << flags();
  EXPECT_TRUE((*sizeless)->close());
  EXPECT_TRUE((*writer)->close());
}

TEST_F(AttachClientTest, ResizeReachesTmuxAsClientSize) {
  start("ws-a", "banner-of-a");
  auto s = attach("ws-a");
  ASSERT_TRUE(s) << s.error().message();
  Reader out(**s);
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

// Closing kills and reaps the client, leaves no descriptor behind and keeps
// the tmux session running; the client's calls fail after it.
TEST_F(AttachClientTest, CloseKillsAndReapsOnlyTheClient) {
  start("ws-a", "banner-of-a");
  size_t before = open_descriptors();
  auto s = attach("ws-a");
  ASSERT_TRUE(s) << s.error().message();
  pid_t pid = (*s)->pid();
  {
    Reader out(**s);
    ASSERT_TRUE((*s)->resize(24, 80));
    ASSERT_TRUE(out.saw("banner-of-a"));
    EXPECT_TRUE((*s)->close());
    EXPECT_TRUE(out.ended());
    EXPECT_TRUE(out.error()->is(closed_error())) << out.error()->message();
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
  auto t = attach("ws-a");
  ASSERT_TRUE(t) << t.error().message();
  pid = (*t)->pid();
  t->reset();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(AttachClientTest, AttachFailsWhenTmuxCannotStart) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  auto s = attach("ws-a");
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("executable file not found"), std::string::npos)
      << s.error().message();
}

}  // namespace
}  // namespace ostrel::ptyx
