// The back-pressure of a connection's write queue: threads that queue writes
// wait here while too many bytes are queued, and stop waiting once the
// connection has failed. The queue itself is strand-only; this is the one
// piece of it that other threads see.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ostrel::server::detail {

class WriteBudget {
 public:
  // Bytes a connection may hold queued behind its write in flight before
  // those that queue more wait. Small: a terminal viewer's back-pressure
  // reaches tmux, which then skips output for it instead of us holding it.
  static constexpr size_t kQueueBound = 64 << 10;

  // Waits until the queue holds at most kQueueBound bytes, then counts
  // `bytes` as queued. False, counting nothing, once the connection failed.
  bool reserve(size_t bytes) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || queued_ <= kQueueBound; });
    if (closed_) return false;
    queued_ += bytes;
    return true;
  }
  // From the strand, as a queued write leaves the queue.
  void release(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      queued_ -= bytes < queued_ ? bytes : queued_;
    }
    room_.notify_all();
  }
  // The connection failed or ended: no more writes, and none waits.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    room_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  size_t queued_ = 0;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace ostrel::server::detail
