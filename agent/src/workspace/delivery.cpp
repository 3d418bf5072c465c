// Message delivery: paste into the session, press Enter until the transcripts show the
// message, and type nothing while the coding agent asks a question.
#include "workspace/delivery.h"

#include "claude/screen.h"
#include "claude/typed_message.h"

namespace ostrel::workspace {

namespace {

constexpr auto kNotConfirmed = "prompt not confirmed delivered after {} attempts";
constexpr auto kWaitingForAnswer = "message {}: claude is waiting for an answer in the terminal: {}";

// The question on the screen, if `claude` asks one; a screen that cannot be
// read is left to the paste, which then says why.
std::optional<std::string> question(const base::ContextPtr& ctx, const tmux::Manager& tmux,
                                    const std::string& session) {
  auto pane = tmux.capture_pane(ctx, session);
  if (!pane) return std::nullopt;
  claude::Screen screen = claude::read_screen(*pane);
  if (screen.state != claude::Screen::State::kQuestion) return std::nullopt;
  return screen.question;
}

}  // namespace

MessageWatch::MessageWatch(std::string folder)
    : folder_(std::move(folder)), lines_(std::make_shared<AppendedLines>()) {
  for (const std::string& path : transcript_files(folder_)) lines_->skip(path);
}

bool MessageWatch::seen(const std::string& content) {
  if (!lines_) return false;
  bool found = false;
  for (const std::string& path : transcript_files(folder_)) {
    // A file made after the watch (a new conversation) is read whole.
    lines_->read(path, [&](std::string_view line) {
      if (!found && claude::records_message(line, content)) found = true;
    });
    if (found) return true;
  }
  return false;
}

base::Error waiting_for_answer_error(const std::string& session, const std::string& question) {
  return base::errorf(kWaitingForAnswer, session, base::quote(question));
}

std::optional<MessageWatch> SendState::take_staged(const std::string& content,
                                              base::Clock::time_point now) {
  std::optional<StagedPrompt> prompt = std::move(staged);
  staged.reset();
  if (!prompt || prompt->content != content || now - prompt->at > kStagedPromptLifetime) {
    return std::nullopt;
  }
  return prompt->watch;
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
                     const std::string& content, SendState& state, const WatchTranscripts& watch,
                     const DeliveryTimings& timings) {
  auto now = [&] { return timings.now ? timings.now() : base::Clock::now(); };
  // The delivery's own limit: the client may go away while Enter is pressed.
  auto ctx = base::Context::with_timeout(base::Context::background(), timings.limit);

  std::optional<MessageWatch> staged = state.take_staged(content, now());
  MessageWatch transcripts;
  if (staged) {
    // The text from the unconfirmed attempt is still in the prompt: pasting it
    // again would type it twice. Only confirm or press Enter again.
    transcripts = std::move(*staged);
    if (transcripts.seen(content)) return {};
  }
  // A question takes every key as its answer (Enter picks the selected
  // option): nothing is typed until the user has answered it. Text already
  // in the prompt stays staged.
  auto refuse = [&](const std::string& asked, bool typed) {
    if (typed) state.staged = StagedPrompt{content, transcripts, now()};
    return base::fail(waiting_for_answer_error(session, asked));
  };
  if (auto asked = question(ctx, tmux, session)) return refuse(*asked, staged.has_value());
  if (!staged) {
    transcripts = watch();
    if (auto pasted = tmux.paste(ctx, session, content); !pasted) return pasted;
  }

  std::optional<base::Error> last_press_error;
  for (int presses = 0;; presses++) {
    if (presses == kMaxEnterPresses || ctx->done()) {
      state.staged = StagedPrompt{content, transcripts, now()};
      if (last_press_error) return std::unexpected(*last_press_error);
      return base::fail(fmt::format(kNotConfirmed, kMaxEnterPresses));
    }
    if (presses > 0) {
      if (auto asked = question(ctx, tmux, session)) return refuse(*asked, true);
    }
    if (auto pressed = tmux.submit_enter(ctx, session); !pressed) last_press_error = pressed.error();
    ctx->wait_for(timings.press_interval);
    if (transcripts.seen(content)) return {};
  }
}

}  // namespace ostrel::workspace
