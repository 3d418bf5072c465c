// Threads for the commands that run as tasks. Some bodies block for long (a
// sign-in submit up to 90 seconds), so a new thread starts whenever none is
// idle, up to a bound; past it jobs wait in a queue for the first free
// thread, so a page calling without end cannot exhaust the process's
// threads. Idle threads stay for the run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::lib {

class WorkerPool {
 public:
  static constexpr size_t kMaxThreads = 64;

  explicit WorkerPool(size_t max_threads = kMaxThreads) : max_threads_(max_threads) {}
  // Lets the queued and running jobs finish, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Any thread. A job that throws ends only itself.
  void submit(std::move_only_function<void()> job);

 private:
  void work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  // State below is guarded by mu_.
  std::deque<std::move_only_function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace ostrel::lib
