#include "ptyx/coalescer.h"

namespace ostrel::ptyx {

Coalescer::Coalescer(std::chrono::steady_clock::duration interval, size_t threshold,
                     SendFunc send)
    : interval_(interval), threshold_(threshold), send_(std::move(send)) {}

base::Status Coalescer::write(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    buf_.append(bytes);
    if (buf_.size() < threshold_) return {};
  }
  return flush();
}

base::Status Coalescer::flush() {
  std::lock_guard exclusive(flush_mu_);
  std::string batch;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (buf_.empty()) return {};
    batch.swap(buf_);
    seq = seq_++;
  }
  return send_(seq, std::move(batch));
}

uint64_t Coalescer::next_seq() {
  std::lock_guard lock(mu_);
  return seq_++;
}

void Coalescer::run() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval_;
  std::unique_lock lock(mu_);
  while (!done_cv_.wait_until(lock, next, [&] { return done_; })) {
    lock.unlock();
    (void)flush();
    lock.lock();
    // Like a ticker, skip the ticks a slow send has missed instead of
    // firing them back to back.
    next += interval_;
    if (auto now = Clock::now(); next <= now) next = now + interval_;
  }
  lock.unlock();
  (void)flush();
}

void Coalescer::stop() {
  std::lock_guard lock(mu_);
  done_ = true;
  done_cv_.notify_all();
}

}  // namespace ostrel::ptyx
