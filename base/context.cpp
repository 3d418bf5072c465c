#include "base/context.h"

#include <thread>
#include <vector>

namespace base {

const Error& canceled_error() {
  static const Error e("context canceled");
  return e;
}

const Error& deadline_exceeded_error() {
  static const Error e("context deadline exceeded");
  return e;
}

// One thread ends every context whose deadline passes. It holds contexts
// weakly: a context dropped before its deadline simply disappears, and its
// destructor takes its entry out.
class ContextTimer {
 public:
  static ContextTimer& instance() {
    // Never destroyed: the detached thread may still be waiting at exit.
    static auto* timer = new ContextTimer();
    return *timer;
  }

  uint64_t add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    uint64_t id = next_id_++;
    auto it = queue_.emplace(when, Entry{id, std::move(ctx)});
    by_id_.emplace(id, it);
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  void remove(uint64_t id) {
    if (id == 0) return;
    std::weak_ptr<Context> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto found = by_id_.find(id);
    if (found == by_id_.end()) return;
    dropped = std::move(found->second->second.ctx);
    queue_.erase(found->second);
    by_id_.erase(found);
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<Context> ctx;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;

  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::vector<std::weak_ptr<Context>> due;
      auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        by_id_.erase(queue_.begin()->second.id);
        due.push_back(std::move(queue_.begin()->second.ctx));
        queue_.erase(queue_.begin());
      }
      // Contexts are ended (and possibly destroyed) without our lock, since
      // their callbacks and destructors call back into remove().
      lock.unlock();
      for (auto& weak : due) {
        if (auto ctx = weak.lock()) ctx->expire();
      }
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

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::with_cancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  ctx->parent_ = parent;
  if (parent) {
    ctx->deadline_ = parent->deadline();
    std::weak_ptr<Context> weak = ctx;
    uint64_t id = parent->on_done([weak, parent_raw = parent.get()] {
      auto child = weak.lock();
      if (!child) return;
      auto why = parent_raw->err();
      child->finish(why ? *why : canceled_error());
    });
    std::lock_guard lock(ctx->mu_);
    if (!ctx->err_) ctx->parent_callback_ = id;
  }
  return ctx;
}

ContextPtr Context::with_deadline(const ContextPtr& parent, Clock::time_point deadline) {
  if (parent && parent->deadline() && *parent->deadline() <= deadline) {
    // The parent ends first anyway.
    return with_cancel(parent);
  }
  ContextPtr ctx = with_cancel(parent);
  ctx->deadline_ = deadline;
  if (ctx->done()) return ctx;
  if (Clock::now() >= deadline) {
    ctx->finish(deadline_exceeded_error());
    return ctx;
  }
  uint64_t id = ContextTimer::instance().add(deadline, ctx);
  std::unique_lock lock(ctx->mu_);
  if (ctx->err_) {
    lock.unlock();
    ContextTimer::instance().remove(id);
  } else {
    ctx->timer_id_ = id;
  }
  return ctx;
}

ContextPtr Context::with_timeout(const ContextPtr& parent, Clock::duration timeout) {
  return with_deadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  ContextTimer::instance().remove(timer_id_);
  if (parent_ && parent_callback_ != 0) parent_->remove_callback(parent_callback_);
}

void Context::cancel() { finish(canceled_error()); }

void Context::expire() { finish(deadline_exceeded_error()); }

bool Context::done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::wait_for(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  // Clock::now() + a huge timeout would overflow; a year is forever here.
  constexpr auto kForever = std::chrono::hours(24 * 365);
  if (timeout > kForever) timeout = kForever;
  return cv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

uint64_t Context::on_done(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::remove_callback(uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed after the lock
  std::lock_guard lock(mu_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return;
  dropped = std::move(it->second);
  callbacks_.erase(it);
}

void Context::finish(const Error& why) {
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t parent_callback = 0;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = why;
    callbacks.swap(callbacks_);
    std::swap(parent_callback, parent_callback_);
    std::swap(timer_id, timer_id_);
  }
  cv_.notify_all();
  // Once ended, the parent and the timer need not know us any more.
  ContextTimer::instance().remove(timer_id);
  if (parent_ && parent_callback != 0) parent_->remove_callback(parent_callback);
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace base
