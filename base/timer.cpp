// The process-wide timer thread.
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base::timer {

namespace {

using Clock = std::chrono::steady_clock;

class Timer {
 public:
  static Timer& instance() {
    // Never destroyed: the detached thread may still be waiting at exit.
    static auto* timer = new Timer();
    return *timer;
  }

  uint64_t schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    uint64_t id = next_id_++;
    // A multimap inserts an equal deadline after the existing ones, so callbacks due together run
    // in the order they were scheduled.
    auto it = queue_.emplace(when, Entry{id, std::move(fn)});
    by_id_.emplace(id, it);
    // The thread only needs waking when the new entry is now the earliest; otherwise it is already
    // waiting for an earlier or equal deadline.
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  void cancel(uint64_t id) {
    if (id == 0) return;
    std::function<void()> dropped;  // destroyed after the lock
    std::lock_guard lock(mu_);
    auto found = by_id_.find(id);
    // Absent when the id was cancelled before or the loop has already taken the callback out to
    // run it.
    if (found == by_id_.end()) return;
    dropped = std::move(found->second->second.fn);
    queue_.erase(found->second);
    by_id_.erase(found);
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;

  void loop() {
    std::unique_lock lock(mu_);
    std::vector<std::function<void()>> due;
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Each wait ends in continue so the queue is read again: a wake may be spurious, or an
      // earlier entry may have been added or the first one cancelled.
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        // Removing the id here, before the lock is dropped, is what makes a later cancel a no-op
        // for a callback about to run.
        by_id_.erase(queue_.begin()->second.id);
        due.push_back(std::move(queue_.begin()->second.fn));
        queue_.erase(queue_.begin());
      }
      // Callbacks run (and are destroyed) without the lock, since they
      // schedule and cancel in turn.
      lock.unlock();
      for (auto& fn : due) fn();
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::map<uint64_t, Queue::iterator> by_id_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

}  // namespace

uint64_t schedule(Clock::time_point when, std::function<void()> fn) {
  return Timer::instance().schedule(when, std::move(fn));
}

void cancel(uint64_t id) { Timer::instance().cancel(id); }

}  // namespace base::timer
