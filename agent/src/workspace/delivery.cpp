// Message delivery: paste into the session, press Enter until the transcript shows the turn.
#include "workspace/delivery.h"

#include "workspace/turn_counter.h"

namespace ostrel::workspace {

namespace {

constexpr auto kNotConfirmed = "prompt not confirmed delivered after {} attempts";

}  // namespace

std::optional<int64_t> SendState::take_staged(const std::string& content,
                                              base::Clock::time_point now) {
  std::optional<StagedPrompt> prompt = std::move(staged);
  staged.reset();
  if (!prompt || prompt->content != content || now - prompt->at > kStagedPromptLifetime) {
    return std::nullopt;
  }
  return prompt->baseline;
}

std::shared_ptr<SendState> SendStates::get(const std::string& workspace_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& slot = states_[workspace_id];
  if (!slot) slot = std::make_shared<SendState>();
  return slot;
}

void SendStates::forget_staged(const std::string& workspace_id) {
  auto state = get(workspace_id);
  std::lock_guard<std::mutex> lock(state->mu);
  state->staged.reset();
}

base::Status deliver(const tmux::Manager& tmux, const std::string& session,
                     const std::string& content, SendState& state, const TurnCount& turns,
                     const DeliveryTimings& timings) {
  auto now = [&] { return timings.now ? timings.now() : base::Clock::now(); };
  // The delivery's own limit: the client may go away while Enter is pressed.
  auto ctx = base::Context::with_timeout(base::Context::background(), timings.limit);

  TurnCounter counter;  // this delivery's: each look reads only what was appended
  std::optional<int64_t> staged = state.take_staged(content, now());
  int64_t baseline;
  if (staged) {
    // The text from the unconfirmed attempt is still in the prompt: pasting it
    // again would type it twice. Only confirm or press Enter again.
    baseline = *staged;
    if (turns(counter) > baseline) return {};
  } else {
    baseline = turns(counter);
    if (auto pasted = tmux.paste(ctx, session, content); !pasted) return pasted;
  }

  std::optional<base::Error> last_press_error;
  for (int presses = 0;; presses++) {
    if (presses == kMaxEnterPresses || ctx->done()) {
      state.staged = StagedPrompt{content, baseline, now()};
      if (last_press_error) return std::unexpected(*last_press_error);
      return base::fail(fmt::format(kNotConfirmed, kMaxEnterPresses));
    }
    if (auto pressed = tmux.submit_enter(ctx, session); !pressed) last_press_error = pressed.error();
    ctx->wait_for(timings.press_interval);
    if (turns(counter) > baseline) return {};
  }
}

}  // namespace ostrel::workspace
