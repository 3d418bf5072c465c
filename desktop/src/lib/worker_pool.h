// Threads for the commands that run as tasks. A job never waits for a busy
// thread: some bodies block for long (a sign-in submit up to 90 seconds), so
// a new thread starts whenever none is idle. Idle threads stay for the run.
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
  WorkerPool() = default;
  // Lets the queued and running jobs finish, then joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Any thread.
  void submit(std::move_only_function<void()> job);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  // State below is guarded by mu_.
  std::deque<std::move_only_function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace ostrel::lib
