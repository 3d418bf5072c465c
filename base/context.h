// A cancellation context, as the agent's operations take one first: it ends
// when cancelled, when its deadline passes, or when its parent ends. Child
// processes started under a context are killed when it ends (process.h).
//
// Contexts are shared (ContextPtr); every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using Clock = std::chrono::steady_clock;

// The errors a context ends with (compare with Error::is).
const Error& canceled_error();           // "context canceled"
const Error& deadline_exceeded_error();  // "context deadline exceeded"

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends on its own.
  static ContextPtr background();
  // A child that ends with its parent or when cancel() is called. A null
  // parent gives what a child of background() is, without the link: a
  // context that ends only when cancelled.
  static ContextPtr with_cancel(const ContextPtr& parent);
  // A child that also ends at `deadline` (the earlier of its and the parent's).
  static ContextPtr with_deadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr with_timeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel();
  bool done() const;
  // Why it ended; nullopt while it has not.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Blocks until the context ends or `timeout` passes; true when it ended.
  // The way to sleep inside an operation so that cancellation cuts it short.
  bool wait_for(Clock::duration timeout) const;
  void wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, when it
  // already has). Returns an id for remove_callback. `fn` runs on the thread
  // that ends the context and must not block.
  uint64_t on_done(std::function<void()> fn);
  void remove_callback(uint64_t id);

 private:
  Context() = default;
  void finish(const Error& why);
  void expire();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t next_id_ = 1;
  // Links that keep the parent registration and the timer alive.
  std::shared_ptr<Context> parent_;
  uint64_t parent_callback_ = 0;
  uint64_t timer_id_ = 0;
};

}  // namespace base
