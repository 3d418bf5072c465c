// Tests of the shared timer thread: order, cancellation, callbacks that schedule and cancel.
#include "base/timer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough that a passing test never waits it out.
constexpr auto kLongWait = 20s;

// Records callbacks in the order they ran.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::string order;

  void add(char c) {
    std::lock_guard lock(mu);
    order.push_back(c);
    cv.notify_all();
  }
  bool wait_for_size(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kLongWait, [&] { return order.size() >= n; });
  }
};

TEST(TimerTest, RunsByTimeAndSkipsCanceled) {
  Log log;
  // The timer's thread waits in the first callback until the rest are
  // scheduled, so their order cannot depend on how fast this thread is.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  auto past = Clock::now() - 1s;
  timer::schedule(past, [&] {
    std::unique_lock lock(gate_mu);
    gate_cv.wait_for(lock, kLongWait, [&] { return open; });
  });
  timer::schedule(past + 30ms, [&] { log.add('c'); });
  timer::schedule(past + 10ms, [&] { log.add('a'); });
  uint64_t dropped = timer::schedule(past + 20ms, [&] { log.add('x'); });
  timer::schedule(past + 20ms, [&] { log.add('b'); });
  timer::schedule(past + 40ms, [&] { log.add('d'); });
  timer::cancel(dropped);
  timer::cancel(0);  // no effect
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(log.wait_for_size(4));
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.order, "abcd");
}

// A callback that schedules and cancels does not deadlock on the timer, and a
// time that has passed runs at once.
TEST(TimerTest, CallbackMayScheduleAndCancel) {
  Log log;
  uint64_t later = timer::schedule(Clock::now() + kLongWait, [&] { log.add('x'); });
  timer::schedule(Clock::now() - 1s, [&] {
    timer::cancel(later);
    timer::schedule(Clock::now(), [&] { log.add('b'); });
    log.add('a');
  });
  ASSERT_TRUE(log.wait_for_size(2));
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.order, "ab");
}

}  // namespace
}  // namespace base
