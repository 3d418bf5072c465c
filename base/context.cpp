// Cancellation contexts: parents, deadlines on the timer thread, child processes.
#include "base/context.h"

#include "base/timer.h"

namespace base {

const Error& canceled_error() {
  static const Error e("context canceled");
  return e;
}

const Error& deadline_exceeded_error() {
  static const Error e("context deadline exceeded");
  return e;
}

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::with_cancel(const ContextPtr& parent) {
  ContextPtr ctx(new Context());
  ctx->parent_ = parent;
  if (parent) {
    // The child inherits the parent's deadline, so deadline() reports the earlier of the two.
    ctx->deadline_ = parent->deadline();
    std::weak_ptr<Context> weak = ctx;
    // The child is held weakly so the parent's callback does not keep it alive. The raw parent
    // pointer stays valid because the child keeps parent_.
    uint64_t id = parent->on_done([weak, parent_raw = parent.get()] {
      auto child = weak.lock();
      if (!child) return;
      auto why = parent_raw->err();
      child->finish(why ? *why : canceled_error());
    });
    std::lock_guard lock(ctx->mu_);
    // The id is stored only while the child is still running. If the callback already ended the
    // child, the id is spent and there is nothing to remove later.
    if (!ctx->err_) ctx->parent_callback_ = id;
  }
  return ctx;
}

ContextPtr Context::with_deadline(const ContextPtr& parent, Clock::time_point deadline) {
  // The deadline with_cancel copies from the parent already is the earlier one.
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
  // Held weakly: a context dropped before its deadline simply goes, and its
  // destructor takes the callback out.
  uint64_t id = timer::schedule(deadline, [weak = std::weak_ptr<Context>(ctx)] {
    if (auto c = weak.lock()) c->expire();
  });
  std::unique_lock lock(ctx->mu_);
  // The timer or the parent may have ended the context between scheduling and here. The lock is
  // released before timer::cancel so cancel never runs while the mutex that finish takes is held.
  if (ctx->err_) {
    lock.unlock();
    timer::cancel(id);
  } else {
    ctx->timer_id_ = id;
  }
  return ctx;
}

ContextPtr Context::with_timeout(const ContextPtr& parent, Clock::duration timeout) {
  return with_deadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  timer::cancel(timer_id_);
  // A finished context has already zeroed both ids, so only a pending deadline or parent
  // registration is undone here.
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
      // Ids start at 1, so 0 never names a callback. on_done returns 0 when fn ran at once, and
      // remove_callback ignores 0.
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // fn runs outside the lock so it may call back into this context.
  fn();
  return 0;
}

void Context::remove_callback(uint64_t id) {
  if (id == 0) return;
  // This lets the callback's captures, which may hold contexts, be destroyed after the mutex is
  // free.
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
    // The first reason wins; later cancels and expiries do nothing.
    if (err_) return;
    err_ = why;
    callbacks.swap(callbacks_);
    std::swap(parent_callback, parent_callback_);
    std::swap(timer_id, timer_id_);
  }
  // Callbacks are taken under the lock but run after it is released. A callback may then end
  // another context that ends this one again without deadlocking.
  cv_.notify_all();
  // Once ended, the parent and the timer need not know us any more.
  timer::cancel(timer_id);
  if (parent_ && parent_callback != 0) parent_->remove_callback(parent_callback);
  // std::map runs them in id order, which is registration order.
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace base
