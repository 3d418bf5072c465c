// Coalescer: terminal output batched by size and by interval ticks.
#include "ptyx/coalescer.h"

namespace ostrel::ptyx {

Coalescer::Coalescer(Clock::duration interval, size_t threshold, SendFunc send, Clock::time_point origin)
    : interval_(interval), threshold_(threshold), send_(std::move(send)), origin_(origin) {}

base::Status Coalescer::write(std::string_view bytes, Clock::time_point now) {
  if (bytes.empty()) return {};
  if (buf_.empty()) {
    // The first tick after `now`, as a ticker started at origin_ would fire.
    auto ticks = now < origin_ ? 0 : (now - origin_) / interval_ + 1;
    due_ = origin_ + ticks * interval_;
  }
  buf_.append(bytes);
  if (buf_.size() < threshold_) return {};
  return flush();
}

base::Status Coalescer::tick(Clock::time_point now) {
  if (!due_ || now < *due_) return {};
  return flush();
}

base::Status Coalescer::flush() {
  if (buf_.empty()) return {};
  due_.reset();
  base::Status sent = send_(seq_++, buf_);
  buf_.clear();
  return sent;
}

}  // namespace ostrel::ptyx
