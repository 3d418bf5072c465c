// The handler threads: started on demand, ended when idle, joined by their owner.
#include "server/worker_pool.h"

#include <cstdlib>
#include <system_error>

#include "base/log.h"

namespace ostrel::server {

namespace {
thread_local bool t_finishing = false;
// The pool whose job this thread runs, if any.
thread_local const WorkerPool* t_pool = nullptr;
}  // namespace

WorkerPool::WorkerPool(size_t keep, std::chrono::seconds idle_limit)
    : keep_(keep), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() {
  if (t_pool == this) {
    // Joining its own thread would wait for ever; a hang is harder to find.
    base::log_line("worker pool: destroyed by one of its own jobs");
    std::abort();
  }
  Threads ended;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return running_.empty(); });
    ended.swap(ended_);
  }
  join_all(ended);
}

void WorkerPool::submit(std::move_only_function<void()> job) {
  Threads::iterator self;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    start = jobs_.size() > idle_ + finishing_.load();
    if (start) self = running_.emplace(running_.end());
  }
  if (!start) {
    // Woken outside the lock: a thread woken while it is held would at once
    // block on it again.
    cv_.notify_one();
    return;
  }
  // Started outside the lock: starting a thread takes long enough to hold up
  // every other submit() and every job's end. The thread waits for its entry
  // to be filled in before it may leave (work()).
  std::thread t;
  try {
    t = std::thread([this, self] { work(self); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(mu_);
    // The job stays queued for the next thread that is free.
    running_.erase(self);
    base::logf("worker pool: start thread: {}", e.what());
    return;
  }
  std::lock_guard lock(mu_);
  *self = std::move(t);
  done_cv_.notify_all();
}

void WorkerPool::finishing() {
  if (t_finishing) return;
  t_finishing = true;
  finishing_++;
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void WorkerPool::join_all(Threads& ended) {
  for (auto& t : ended) t.join();
}

void WorkerPool::work(Threads::iterator self) {
  t_pool = this;
  std::unique_lock lock(mu_);
  while (true) {
    if (jobs_.empty()) {
      if (stopping_) break;
      idle_++;
      bool woke = cv_.wait_for(lock, idle_limit_, [&] { return !jobs_.empty() || stopping_; });
      idle_--;
      if (!woke && running_.size() > keep_) break;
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
  // Each ending thread joins the one that ended before it, so that the
  // joins never fall to submit() on an I/O thread; the destructor joins the
  // last. Once the lock is released the pool may go: only `earlier`, on this
  // thread's stack, is touched after that. An entry still empty is being
  // filled in by submit(); leaving before would hand a joiner nothing to join.
  done_cv_.wait(lock, [&] { return self->joinable(); });
  Threads earlier;
  earlier.swap(ended_);
  ended_.splice(ended_.end(), running_, self);
  done_cv_.notify_all();
  lock.unlock();
  join_all(earlier);
}

}  // namespace ostrel::server
