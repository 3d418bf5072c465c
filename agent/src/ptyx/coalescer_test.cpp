#include "ptyx/coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace ostrel::ptyx {
namespace {

using namespace std::chrono_literals;
using testsupport::poll_until;

constexpr auto kNever = std::chrono::hours(1);

struct Batch {
  uint64_t seq;
  std::string data;
  std::thread::id thread;
};

// A send function that records its batches.
struct Sink {
  std::mutex mu;
  std::vector<Batch> batches;

  Coalescer::SendFunc func() {
    return [this](uint64_t seq, std::string data) -> base::Status {
      std::lock_guard lock(mu);
      batches.push_back({seq, std::move(data), std::this_thread::get_id()});
      return {};
    };
  }
  std::vector<Batch> got() {
    std::lock_guard lock(mu);
    return batches;
  }
};

TEST(CoalescerTest, SmallOutputLeavesOnceAtTheNextTick) {
  Sink sink;
  Coalescer c(5ms, 4096, sink.func());
  std::thread timer([&] { c.run(); });
  ASSERT_TRUE(c.write(std::string(10, 'x')));
  ASSERT_TRUE(poll_until([&] { return !sink.got().empty(); }));
  // Further ticks find the buffer empty: nothing sent, no number used.
  std::this_thread::sleep_for(50ms);
  c.stop();
  timer.join();
  auto got = sink.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 0u);
  EXPECT_EQ(got[0].data, std::string(10, 'x'));
  EXPECT_NE(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(c.next_seq(), 1u);
}

TEST(CoalescerTest, WriteReachingTheThresholdFlushesInTheWritersThread) {
  Sink sink;
  Coalescer c(kNever, 4096, sink.func());
  ASSERT_TRUE(c.write(std::string(3000, 'a')));
  EXPECT_TRUE(sink.got().empty());
  ASSERT_TRUE(c.write(std::string(2000, 'b')));
  auto got = sink.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 0u);
  EXPECT_EQ(got[0].data, std::string(3000, 'a') + std::string(2000, 'b'));
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  // Exactly the threshold flushes too.
  ASSERT_TRUE(c.write(std::string(4096, 'c')));
  EXPECT_EQ(sink.got().size(), 2u);
}

TEST(CoalescerTest, StopFlushesWhatIsLeftWithTheNextNumber) {
  Sink sink;
  Coalescer c(kNever, 4096, sink.func());
  EXPECT_EQ(c.next_seq(), 0u);
  std::thread timer([&] { c.run(); });
  ASSERT_TRUE(c.write(std::string(100, 'z')));
  c.stop();
  timer.join();
  auto got = sink.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 1u);
  EXPECT_EQ(got[0].data.size(), 100u);
  c.stop();  // a second stop does nothing
}

TEST(CoalescerTest, FailedSendLosesItsBatchAndUsesItsNumber) {
  std::vector<uint64_t> seqs;
  bool fail = true;
  Coalescer c(kNever, 4, [&](uint64_t seq, std::string) -> base::Status {
    seqs.push_back(seq);
    if (fail) return base::fail("send failed");
    return {};
  });
  auto s = c.write("abcd");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "send failed");
  fail = false;
  EXPECT_TRUE(c.flush());  // nothing of the failed batch is kept
  EXPECT_TRUE(c.write("efgh"));
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1}));
}

// A writer at the threshold and the timer flush at once: batches never
// overlap in send, their numbers run 0, 1, 2, ... in sending order, and no
// byte is lost or reordered.
TEST(CoalescerTest, ConcurrentFlushesNeverOverlapAndKeepOrder) {
  std::atomic<int> in_send{0};
  std::atomic<bool> overlapped{false};
  std::vector<uint64_t> seqs;
  std::string received;
  Coalescer c(1ms, 64, [&](uint64_t seq, std::string data) -> base::Status {
    if (in_send.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(100us);
    seqs.push_back(seq);
    received += data;
    in_send.fetch_sub(1);
    return {};
  });
  std::thread timer([&] { c.run(); });
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    std::string piece = std::to_string(i) + ",";
    sent += piece;
    (void)c.write(piece);
  }
  c.stop();
  timer.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(received, sent);
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
}

// A last piece sent under exclusive() with a number from next_seq() is never
// overtaken by a flush that starts meanwhile.
TEST(CoalescerTest, ExclusiveHoldsFlushesBack) {
  Sink sink;
  Coalescer c(kNever, 4096, sink.func());
  ASSERT_TRUE(c.write("later"));
  std::thread other;
  c.exclusive([&] {
    other = std::thread([&] { (void)c.flush(); });
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(sink.got().empty());
    uint64_t seq = c.next_seq();
    (void)sink.func()(seq, "rest");
  });
  other.join();
  auto got = sink.got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 0u);
  EXPECT_EQ(got[0].data, "rest");
  EXPECT_EQ(got[1].seq, 1u);
  EXPECT_EQ(got[1].data, "later");
}

}  // namespace
}  // namespace ostrel::ptyx
