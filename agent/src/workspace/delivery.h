// Message delivery state and pacing: the staged prompt, the send lock, the timings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"

namespace ostrel::workspace {

// A message whose delivery was not confirmed, kept so that sending the same
// text again soon presses Enter instead of pasting it a second time.
struct StagedPrompt {
  std::string content;
  int64_t baseline = 0;  // user turns counted before the text was pasted
  base::Clock::time_point at;
};

// One per workspace id, never removed. `mu` is the workspace's send lock and
// guards `staged`.
struct SendState {
  std::mutex mu;
  std::optional<StagedPrompt> staged;

  // Called with `mu` held. Clears the staged prompt whatever follows and
  // gives its baseline when it applies: same content byte for byte, staged
  // at most kStagedPromptLifetime before `now`.
  std::optional<int64_t> take_staged(const std::string& content, base::Clock::time_point now);
};

inline constexpr int kMaxEnterPresses = 20;
inline constexpr std::chrono::seconds kStagedPromptLifetime{600};

// Pacing of message delivery. Tests shorten the waits and move the clock.
struct DeliveryTimings {
  std::chrono::milliseconds press_interval{400};
  std::chrono::milliseconds limit{30000};  // the delivery's own, not the request's
  std::function<base::Clock::time_point()> now;  // empty: the steady clock
};

}  // namespace ostrel::workspace
