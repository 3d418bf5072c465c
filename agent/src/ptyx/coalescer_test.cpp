// Tests of output batching: ticks, threshold, numbering, failed sends.
#include "ptyx/coalescer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostrel::ptyx {
namespace {

using namespace std::chrono_literals;
using Clock = Coalescer::Clock;

struct Batch {
  uint64_t seq;
  std::string data;
  bool operator==(const Batch&) const = default;
};

// A send function that records its batches.
struct Sink {
  std::vector<Batch> batches;
  Coalescer::SendFunc func() {
    return [this](uint64_t seq, std::string_view data) -> base::Status {
      batches.push_back({seq, std::string(data)});
      return {};
    };
  }
};

const Clock::time_point t0 = Clock::time_point{} + 1h;

// Output leaves at the first tick after its oldest byte, whenever within the
// interval that byte came; more output before the tick joins it.
TEST(CoalescerTest, SmallOutputLeavesAtTheFirstTickAfterItsOldestByte) {
  struct Case {
    std::chrono::milliseconds first;  // after the origin
    std::chrono::milliseconds tick;   // when it must leave
  };
  for (auto [first, tick] : {Case{0ms, 10ms}, Case{3ms, 10ms}, Case{9ms, 10ms}, Case{10ms, 20ms}, Case{47ms, 50ms}}) {
    SCOPED_TRACE(first.count());
    Sink sink;
    Coalescer c(10ms, 4096, sink.func(), t0);
    EXPECT_FALSE(c.due()) << "an empty buffer is never due";
    ASSERT_TRUE(c.write("ab", t0 + first));
    ASSERT_EQ(c.due(), t0 + tick);
    ASSERT_TRUE(c.write("cd", t0 + tick - 1ms));
    EXPECT_EQ(c.due(), t0 + tick) << "later bytes do not push the tick back";
    ASSERT_TRUE(c.tick(t0 + tick - 1us));
    EXPECT_TRUE(sink.batches.empty());
    ASSERT_TRUE(c.tick(t0 + tick));
    EXPECT_EQ(sink.batches, (std::vector<Batch>{{0, "abcd"}}));
    EXPECT_FALSE(c.due());
    // Further ticks find the buffer empty: nothing sent, no number used.
    ASSERT_TRUE(c.tick(t0 + tick + 1h));
    EXPECT_EQ(sink.batches.size(), 1u);
    EXPECT_EQ(c.next_seq(), 1u);
  }
}

TEST(CoalescerTest, WriteReachingTheThresholdFlushesAtOnce) {
  Sink sink;
  Coalescer c(1h, 4096, sink.func(), t0);
  ASSERT_TRUE(c.write(std::string(3000, 'a'), t0));
  EXPECT_TRUE(sink.batches.empty());
  ASSERT_TRUE(c.write(std::string(2000, 'b'), t0));
  EXPECT_EQ(sink.batches, (std::vector<Batch>{{0, std::string(3000, 'a') + std::string(2000, 'b')}}));
  EXPECT_FALSE(c.due());
  // Exactly the threshold flushes too; empty writes change nothing.
  ASSERT_TRUE(c.write("", t0));
  EXPECT_FALSE(c.due());
  ASSERT_TRUE(c.write(std::string(4096, 'c'), t0));
  EXPECT_EQ(sink.batches.size(), 2u);
}

// The last piece of a stream (what the masking held back) takes the next
// number once the buffer has been flushed ahead of it.
TEST(CoalescerTest, FlushThenNextSeqKeepsNumbersInOrder) {
  Sink sink;
  Coalescer c(1h, 4096, sink.func(), t0);
  EXPECT_EQ(c.next_seq(), 0u);
  ASSERT_TRUE(c.write(std::string(100, 'z'), t0));
  ASSERT_TRUE(c.flush());
  EXPECT_EQ(c.next_seq(), 2u);
  EXPECT_EQ(sink.batches, (std::vector<Batch>{{1, std::string(100, 'z')}}));
  ASSERT_TRUE(c.flush());  // empty: no number used
  EXPECT_EQ(c.next_seq(), 3u);
}

TEST(CoalescerTest, FailedSendLosesItsBatchAndUsesItsNumber) {
  std::vector<uint64_t> seqs;
  bool fail = true;
  Coalescer c(1h, 4, [&](uint64_t seq, std::string_view) -> base::Status {
    seqs.push_back(seq);
    if (fail) return base::fail("send failed");
    return {};
  }, t0);
  auto s = c.write("abcd", t0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "send failed");
  fail = false;
  EXPECT_FALSE(c.due());
  EXPECT_TRUE(c.flush());  // nothing of the failed batch is kept
  EXPECT_TRUE(c.write("efgh", t0));
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1}));
}

}  // namespace
}  // namespace ostrel::ptyx
