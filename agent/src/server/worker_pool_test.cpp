// Tests of the worker pool: growth, idle ends, hand-over, joins on destruction.
#include "server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <thread>

#include "tests/support/support.h"

namespace ostrel::server {
namespace {

// Counts the pool threads that have ended for good: a thread-local's
// destructor runs as its thread exits, before a join of it returns. It takes
// its time, so that a thread left to end on its own is still counting when
// the pool's destructor returns.
std::atomic<int> g_exited{0};
struct ExitMark {
  bool touched = false;
  ~ExitMark() {
    if (!touched) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_exited++;
  }
};
thread_local ExitMark t_mark;

TEST(WorkerPoolTest, BlockedJobsEachGetAThreadAndIdleOnesEndDownToKeep) {
  g_exited = 0;
  constexpr int kJobs = 6;
  auto pool = std::make_unique<WorkerPool>(2, std::chrono::seconds(1));
  std::latch release(1);
  std::atomic<int> started{0};
  for (int i = 0; i < kJobs; i++) {
    pool->submit([&] {
      t_mark.touched = true;
      started++;
      release.wait();
    });
  }
  ASSERT_TRUE(testsupport::poll_until([&] { return started == kJobs; }));
  EXPECT_EQ(pool->threads(), size_t{kJobs});

  release.count_down();
  ASSERT_TRUE(testsupport::poll_until([&] { return pool->threads() == 2; }));

  pool.reset();
  EXPECT_EQ(g_exited, kJobs) << "every thread is joined by the time the pool is gone";
}

TEST(WorkerPoolTest, AFinishingJobsThreadTakesTheNextJob) {
  WorkerPool pool;
  std::latch release(1);
  std::promise<std::thread::id> first, second;
  pool.submit([&] {
    pool.finishing();
    first.set_value(std::this_thread::get_id());
    release.wait();
  });
  auto first_id = first.get_future().get();
  pool.submit([&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(pool.threads(), 1u) << "the second job waits for the finishing one";
  release.count_down();
  EXPECT_EQ(second.get_future().get(), first_id);
}

TEST(WorkerPoolTest, DestructionRunsQueuedJobsAndJoinsEveryThread) {
  g_exited = 0;
  auto pool = std::make_unique<WorkerPool>(4);
  WorkerPool* raw = pool.get();
  std::latch release(1);
  std::latch blocked(3);
  for (int i = 0; i < 3; i++) {
    pool->submit([&] {
      t_mark.touched = true;
      blocked.count_down();
      release.wait();
    });
  }
  blocked.wait();
  std::latch finishing(1);
  pool->submit([&] {
    t_mark.touched = true;
    raw->finishing();
    finishing.count_down();
    release.wait();
  });
  finishing.wait();
  // Queued behind the finishing job: no thread of its own.
  std::atomic<bool> queued_ran{false};
  pool->submit([&] { queued_ran = true; });
  EXPECT_EQ(pool->threads(), 4u);

  std::thread destroyer([&] { pool.reset(); });
  release.count_down();
  destroyer.join();
  EXPECT_TRUE(queued_ran);
  EXPECT_EQ(g_exited, 4) << "kept threads too are joined, not left running";
}

TEST(WorkerPoolDeathTest, DestroyedByItsOwnJobEndsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* pool = new WorkerPool();
        pool->submit([pool] { delete pool; });
        std::promise<void>().get_future().wait();
      },
      "worker pool: destroyed by one of its own jobs");
}

}  // namespace
}  // namespace ostrel::server
