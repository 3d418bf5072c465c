// One process-wide thread that runs timed callbacks: the deadlines of
// contexts and the polls of sleeping watchers share it, instead of each
// keeping a thread that mostly waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base::timer {

// Runs `fn` on the timer's thread once `when` has come (at once when it has
// passed); returns an id for cancel(), never 0. Callbacks that are due
// together run one after another, earliest first, so each must be quick. A
// callback may schedule and cancel; it runs without the timer's lock.
uint64_t schedule(std::chrono::steady_clock::time_point when, std::function<void()> fn);

// Takes a callback out before it runs. No effect on id 0 or on a callback
// that has already started; the callback is destroyed outside the lock, so
// whatever it holds may call back in.
void cancel(uint64_t id);

}  // namespace base::timer
