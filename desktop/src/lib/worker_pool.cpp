// The task pool of the command table.
#include "lib/worker_pool.h"

#include <system_error>

namespace ostrel::lib {

WorkerPool::~WorkerPool() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  threads.clear();  // joins
}

void WorkerPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // Idle threads may already be promised to earlier jobs still in the queue.
  if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
      return;
    } catch (const std::system_error&) {
      // The system has no thread to give: the job waits for a running one.
    }
  }
  lock.unlock();
  cv_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    idle_++;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    idle_--;
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // An escaped exception would end the app; the command table answers
      // a body's own exceptions before they get here.
    }
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace ostrel::lib
