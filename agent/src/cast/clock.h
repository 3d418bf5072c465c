// Time for the cast writer, behind an interface so that tests can drive it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace ostrel::cast {

// One clock reading: the wall time, and a monotonic reading when the clock has
// one, so that the difference of two readings is not disturbed when the wall
// clock is set.
struct Time {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::steady_clock::time_point> mono;
};

// `to` minus `from`: by the monotonic readings when both carry one, else by
// the wall times.
std::chrono::nanoseconds elapsed(const Time& from, const Time& to);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() = 0;
};

// The system's wall clock with the monotonic clock attached. Shared, stateless.
std::shared_ptr<Clock> real_clock();

}  // namespace ostrel::cast
