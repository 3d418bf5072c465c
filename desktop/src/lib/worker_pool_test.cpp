// The task pool never makes a job wait behind a blocked one.
#include "lib/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace
}  // namespace ostrel::lib
