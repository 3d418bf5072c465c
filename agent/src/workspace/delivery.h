// Message delivery: the staged prompt, the send locks, the pacing, and the delivery itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tmux/tmux.h"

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

// The send state of every workspace, made on first use and never removed.
class SendStates {
 public:
  // The workspace's send state, not locked.
  std::shared_ptr<SendState> get(const std::string& workspace_id);
  // Clears the staged prompt under the send lock.
  void forget_staged(const std::string& workspace_id);

 private:
  std::mutex mu_;  // guards states_, held only for the map access
  std::map<std::string, std::shared_ptr<SendState>> states_;
};

class TurnCounter;

// Counts the user turns of the workspace's transcript(s) through the counter,
// which a delivery keeps from one Enter to the next.
using TurnCount = std::function<int64_t(TurnCounter&)>;

// Pastes `content` into the tmux session `session` and presses Enter until
// `turns` shows one more user turn, at most kMaxEnterPresses times and within
// `timings.limit` (a context of its own, not the request's). An unconfirmed
// delivery is staged in `state`; a staged one for the same text is only
// confirmed or pressed again, never pasted twice. Called with `state.mu` held.
base::Status deliver(const tmux::Manager& tmux, const std::string& session,
                     const std::string& content, SendState& state, const TurnCount& turns,
                     const DeliveryTimings& timings);

}  // namespace ostrel::workspace
