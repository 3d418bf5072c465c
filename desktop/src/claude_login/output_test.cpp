// Tests of collecting the sign-in tool's output and waiting for a match.
#include "claude_login/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "claude_login/text.h"

namespace ostrel::claude_login {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (w >= 0) close(w);
  }
  void write_all(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  void close_writer() {
    close(w);
    w = -1;
  }
};

std::string text_of(const OutputPtr& out) {
  std::lock_guard lock(out->mu);
  return out->text;
}

// The reader decodes each read on its own: a character cut at the 4096-byte
// boundary turns into replacement characters on both sides of the cut.
TEST(ReadOutputTest, CharacterCutAtReadBoundary) {
  Pipe p;
  p.write_all(std::string(4094, 'a') + "\xe2\x82\xac" + "z");  // all queued before the first read
  p.close_writer();
  auto out = std::make_shared<SharedOutput>();
  auto wake = std::make_shared<Wake>();
  read_output(p.r, out, wake);
  EXPECT_EQ(text_of(out), std::string(4094, 'a') + "\xEF\xBF\xBD" + "\xEF\xBF\xBD" + "z");
  // One item per chunk, then the closed channel.
  EXPECT_EQ(wake->receive_for(0ms), Wake::Got::kItem);
  EXPECT_EQ(wake->receive_for(0ms), Wake::Got::kItem);
  EXPECT_EQ(wake->receive_for(0ms), Wake::Got::kClosed);
}

TEST(ReadOutputTest, SendsToADroppedReceiverAreIgnored) {
  Pipe p;
  auto out = std::make_shared<SharedOutput>();
  auto wake = std::make_shared<Wake>();
  wake->drop_receiver();
  p.write_all("first");
  std::thread reader([&] { read_output(p.r, out, wake); });
  p.write_all("second");
  p.close_writer();
  reader.join();
  EXPECT_EQ(text_of(out), "firstsecond");  // reading went on
}

TEST(AwaitMatchTest, FindsTextWrittenWhileWaiting) {
  Pipe p;
  auto out = std::make_shared<SharedOutput>();
  auto wake = std::make_shared<Wake>();
  std::thread reader([&] { read_output(p.r, out, wake); });
  p.write_all("\x1b[1mhttps://claude.ai/\x1b[0m" "abc def");
  auto url = await_match(out, *wake, 10s, 250ms, find_authorize_url);
  EXPECT_EQ(url, "https://claude.ai/abc");
  p.close_writer();
  reader.join();
}

TEST(AwaitMatchTest, EndsWhenTheReaderEndsOrTheLimitPasses) {
  auto out = std::make_shared<SharedOutput>();
  auto wake = std::make_shared<Wake>();
  // No reader ever sends: the limit ends the wait, with no match.
  EXPECT_EQ(await_match(out, *wake, 50ms, 10ms, find_token), std::nullopt);

  // The reader ends after its last chunk: one more look finds what it wrote,
  // long before the limit.
  Pipe p;
  p.write_all("token sk-ant-oat01-" + std::string(25, 'k'));
  p.close_writer();
  std::thread reader([&] { read_output(p.r, out, wake); });
  reader.join();
  EXPECT_EQ(await_match(out, *wake, 600s, 600s, find_token), "sk-ant-oat01-" + std::string(25, 'k'));
  EXPECT_EQ(await_match(out, *wake, 600s, 600s, find_authorize_url), std::nullopt);
}

}  // namespace
}  // namespace ostrel::claude_login
