// The real clock of casts, and the time between two readings.
#include "cast/clock.h"

namespace ostrel::cast {

namespace {

class RealClock final : public Clock {
 public:
  Time now() override {
    return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
};

}  // namespace

std::chrono::nanoseconds elapsed(const Time& from, const Time& to) {
  if (from.mono && to.mono) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*to.mono - *from.mono);
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to.wall - from.wall);
}

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace ostrel::cast
