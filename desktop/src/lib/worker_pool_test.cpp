// The task pool never makes a job wait behind a blocked one while under its
// bound, and never goes past it.
#include "lib/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace ostrel::lib {
namespace {

// Every job blocks until all have started: a pool with a fixed number of
// threads below the job count would leave the later ones queued.
TEST(WorkerPool, BlockedJobsDoNotHoldBackOthers) {
  constexpr int kJobs = 12;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> saw_all = 0;
  {
    WorkerPool pool;
    for (int i = 0; i < kJobs; i++) {
      pool.submit([&] {
        std::unique_lock lock(mu);
        started++;
        cv.notify_all();
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kJobs; })) saw_all++;
      });
    }
  }  // waits for the jobs
  EXPECT_EQ(saw_all, kJobs);
}

TEST(WorkerPool, QueuedJobsRunBeforeDestruction) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool;
    for (int i = 0; i < 100; i++) pool.submit([&] { ran++; });
  }
  EXPECT_EQ(ran, 100);
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A page that calls a blocking command without end: the threads stay at the
// bound, the rest wait their turn, and every job still runs.
TEST(WorkerPool, ThreadsStayAtTheBoundAndEveryJobRuns) {
  constexpr int kJobs = 40000;
  constexpr size_t kBound = 16;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran = 0;
  size_t before = thread_count();
  {
    WorkerPool pool(kBound);
    for (int i = 0; i < kJobs; i++) {
      pool.submit([&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        ran++;
      });
    }
    EXPECT_LE(thread_count(), before + kBound);
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(ran, kJobs);
}

TEST(WorkerPool, AThrowingJobEndsOnlyItself) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(1);
    pool.submit([] { throw std::runtime_error("body failed"); });
    pool.submit([&] { ran++; });
  }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace ostrel::lib
