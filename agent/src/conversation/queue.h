// A bounded, thread-safe queue that hands items from one task to another.
// A producer waits while it is full, a consumer while it is empty; both waits
// end early when the caller's context ends or the queue is closed, so neither
// side can hang on a partner that went away.
//
// close() is for the producer's owner: after it, push() refuses new items and
// pop() drains what is left, then reports the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace ostrel::conversation {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : state_(std::make_shared<State>()), capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. False, with the item dropped, when the
  // context ended or the queue was closed first.
  bool push(const base::ContextPtr& ctx, T item) { return add(ctx, std::move(item), true); }

  // As push(), but a waiting consumer is woken only by flush(), by a later
  // push() or when the queue fills up: for a producer that queues a burst and
  // would otherwise wake its consumer once per item.
  bool push_deferred(const base::ContextPtr& ctx, T item) {
    return add(ctx, std::move(item), false);
  }

  // Wakes the consumer for items queued by push_deferred().
  void flush() {
    std::lock_guard lock(state_->mu);
    if (state_->waiting > 0) state_->cv.notify_all();
  }

  // Waits for an item. Nothing when the context ended first, or when the queue
  // was closed and is empty.
  std::optional<T> pop(const base::ContextPtr& ctx) { return pop_until(ctx, std::nullopt); }

  // As pop(), also giving up at `deadline` (for a loop that has a timer of its
  // own to serve). Callers tell the reasons apart by ctx->done() and closed().
  std::optional<T> pop_until(const base::ContextPtr& ctx,
                             std::optional<base::Clock::time_point> deadline) {
    std::unique_lock lock(state_->mu);
    if (!wait(lock, ctx, deadline, [&] { return !state_->items.empty(); })) return std::nullopt;
    return take(lock);
  }

  // An item when one is waiting, without blocking.
  std::optional<T> try_pop() {
    std::unique_lock lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    return take(lock);
  }

  // Wakes every waiter; later pushes are refused, items already queued can
  // still be popped.
  void close() {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

  size_t capacity() const { return capacity_; }

 private:
  // Shared with the context callbacks, which may run on another thread just
  // after a wait has returned and the queue has gone away.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> items;
    bool closed = false;
    int waiting = 0;  // threads inside wait(); nobody to wake when 0
  };

  bool add(const base::ContextPtr& ctx, T item, bool wake) {
    std::unique_lock lock(state_->mu);
    if (state_->items.size() >= capacity_ && state_->waiting > 0) {
      // Deferred items may not have woken the consumer that makes room.
      state_->cv.notify_all();
    }
    if (!wait(lock, ctx, std::nullopt, [&] { return state_->items.size() < capacity_; })) {
      return false;
    }
    if (state_->closed) return false;
    state_->items.push_back(std::move(item));
    if (wake && state_->waiting > 0) state_->cv.notify_all();
    return true;
  }

  T take(std::unique_lock<std::mutex>&) {
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    // A producer waiting on a full queue is woken once half of it is free,
    // not for every item, so that a fast pair does not wake each other per item.
    if (state_->waiting > 0 && state_->items.size() <= capacity_ / 2) state_->cv.notify_all();
    return item;
  }

  // Waits until `ready` holds; false when the context ended, the queue was
  // closed (with nothing left to take for a consumer) or the deadline passed.
  template <class Ready>
  bool wait(std::unique_lock<std::mutex>& lock, const base::ContextPtr& ctx,
            std::optional<base::Clock::time_point> deadline, Ready ready) {
    if (ctx->done()) return false;
    // A consumer may drain a closed queue; a producer may not add to it.
    auto finished = [&] { return ready() || state_->closed || ctx->done(); };
    if (!finished()) {
      // The context wakes this wait through the condition variable; the
      // callback takes the lock so the wake-up cannot slip in between the
      // check above and the wait below.
      std::weak_ptr<State> weak = state_;
      lock.unlock();
      uint64_t id = ctx->on_done([weak] {
        if (auto s = weak.lock()) {
          std::lock_guard l(s->mu);
          s->cv.notify_all();
        }
      });
      lock.lock();
      state_->waiting++;
      if (deadline) {
        state_->cv.wait_until(lock, *deadline, finished);
      } else {
        state_->cv.wait(lock, finished);
      }
      state_->waiting--;
      lock.unlock();
      ctx->remove_callback(id);
      lock.lock();
    }
    if (ctx->done()) return false;
    return ready();
  }

  std::shared_ptr<State> state_;
  size_t capacity_;
};

}  // namespace ostrel::conversation
