#include "server/worker_pool.h"

#include <thread>

namespace ostrel::server {

namespace {
thread_local bool t_finishing = false;
}  // namespace

WorkerPool::WorkerPool(size_t keep, std::chrono::seconds idle_limit)
    : keep_(keep), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::submit(std::move_only_function<void()> job) {
  bool start;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    start = jobs_.size() > idle_ + finishing_.load();
    if (start) threads_++;
  }
  // Woken outside the lock: a thread woken while it is held would at once
  // block on it again.
  if (start) {
    std::thread([this] { work(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void WorkerPool::finishing() {
  if (t_finishing) return;
  t_finishing = true;
  finishing_++;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      idle_++;
      bool woke = cv_.wait_for(lock, idle_limit_, [&] { return !jobs_.empty() || stopping_; });
      idle_--;
      if (!woke && threads_ > keep_) break;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds is released outside the lock
    lock.lock();
    if (t_finishing) {
      t_finishing = false;
      finishing_--;
    }
  }
  threads_--;
  done_cv_.notify_all();
}

}  // namespace ostrel::server
