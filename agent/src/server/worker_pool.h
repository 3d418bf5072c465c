// Threads for blocking request handlers. A job never waits for a busy
// thread: when no thread is idle a new one starts, since handlers may block
// for long (message delivery waits up to 30 seconds, streams for their whole
// life). Threads idle for a while end, down to `keep`. Every thread is owned:
// one that ended is joined by the next one to end, or by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ostrel::server {

class WorkerPool {
 public:
  explicit WorkerPool(size_t keep = 2, std::chrono::seconds idle_limit = std::chrono::seconds(30));
  // Runs the jobs still queued, waits for every running job to finish and
  // joins every thread. Must not run inside one of the pool's own jobs,
  // which would wait for itself: that ends the process with a message.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::move_only_function<void()> job);

  // Called by a job once its remaining work is short and never blocks (as
  // handing its result back): its thread then counts as about to be free, so
  // a job submitted meanwhile waits for it instead of starting a new thread.
  void finishing();

  size_t threads() const;

 private:
  using Threads = std::list<std::thread>;

  void work(Threads::iterator self);
  // Joins the threads that have ended; called without the lock.
  static void join_all(Threads& ended);

  const size_t keep_;
  const std::chrono::seconds idle_limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // jobs arrive, or stopping
  std::condition_variable done_cv_;  // a thread ended, or a new one was handed its entry
  std::deque<std::move_only_function<void()>> jobs_;
  // Threads that may still run jobs; a thread moves itself to ended_ as its
  // last step under the lock, and whoever takes it from there joins it.
  // ended_ holds at most one thread.
  Threads running_;
  Threads ended_;
  size_t idle_ = 0;
  // Counted without the lock: jobs end with it, right before their thread
  // takes the lock anyway.
  std::atomic<size_t> finishing_ = 0;
  bool stopping_ = false;
};

}  // namespace ostrel::server
