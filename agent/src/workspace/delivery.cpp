// Message delivery: paste into the session, press Enter until the transcript shows the turn.
#include "workspace/service.h"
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

std::shared_ptr<SendState> Service::send_lock(const std::string& workspace_id) {
  std::lock_guard<std::mutex> lock(send_mu_);
  auto& slot = send_locks_[workspace_id];
  if (!slot) slot = std::make_shared<SendState>();
  return slot;
}

void Service::forget_staged_prompt(const std::string& workspace_id) {
  auto state = send_lock(workspace_id);
  std::lock_guard<std::mutex> lock(state->mu);
  state->staged.reset();
}

base::Status Service::send_message(const std::string& workspace_id, const std::string& content) {
  auto state = send_lock(workspace_id);
  std::lock_guard<std::mutex> send_guard(state->mu);
  if (jcode_) return jcode_->send_message(workspace_id, content);

  // The delivery's own limit: the client may go away while Enter is pressed.
  auto ctx = base::Context::with_timeout(base::Context::background(), delivery_.limit);
  const std::string name = session_name(workspace_id);

  TurnCounter turns;  // this delivery's: each look reads only what was appended
  std::optional<int64_t> staged = state->take_staged(content, now());
  int64_t baseline;
  if (staged) {
    // The text from the unconfirmed attempt is still in the prompt: pasting it
    // again would type it twice. Only confirm or press Enter again.
    baseline = *staged;
    if (user_turns(workspace_id, turns) > baseline) return {};
  } else {
    baseline = user_turns(workspace_id, turns);
    if (auto pasted = tmux_.paste(ctx, name, content); !pasted) return pasted;
  }

  std::optional<base::Error> last_press_error;
  for (int presses = 0;; presses++) {
    if (presses == kMaxEnterPresses || ctx->done()) {
      state->staged = StagedPrompt{content, baseline, now()};
      if (last_press_error) return std::unexpected(*last_press_error);
      return base::fail(fmt::format(kNotConfirmed, kMaxEnterPresses));
    }
    if (auto pressed = tmux_.submit_enter(ctx, name); !pressed) last_press_error = pressed.error();
    ctx->wait_for(delivery_.press_interval);
    if (user_turns(workspace_id, turns) > baseline) return {};
  }
}

}  // namespace ostrel::workspace
