// Handing a new session its environment. tmux gives a new pane the
// environment of its server, taken when the server started, not that of the
// client asking for the session; and whatever stands on a command line
// (`new-session -e KEY=VALUE`, `set-environment`) is readable by every user
// of the machine. So a session's pane runs the launcher (`ostrel-launch`
// FIFO COMMAND...), which reads the environment from a FIFO in a private
// folder and then replaces itself with the command. The agent writes the
// environment once the launcher has opened the FIFO and removes the FIFO
// and its folder at once: the values never reach a disk, a command line or
// the server.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::tmux {

// The launcher's file name; the agent looks for it beside its own program.
inline constexpr std::string_view kLauncherName = "ostrel-launch";

// The keys that describe the pane itself, which tmux sets for it: the
// launched command keeps tmux's values of these.
inline constexpr std::array<std::string_view, 6> kPaneKeys = {
    "TERM", "TERM_PROGRAM", "TERM_PROGRAM_VERSION", "TMUX", "TMUX_PANE", "PWD"};

// How long the launcher waits for its environment, and the agent for the
// launcher to take it.
inline constexpr std::chrono::seconds kLauncherWait{30};
inline constexpr std::chrono::seconds kHandOverWait{10};

// The launcher beside the running program ("" when that cannot be told).
std::string default_launcher();

// The entries as the FIFO carries them: each followed by a NUL.
std::string encode_environment(const std::vector<std::string>& env);

// The launched command's environment: the handed entries (entries without
// "=" dropped; a later entry overrides an earlier one with the same key, in
// the earlier one's place), with the pane's own keys (kPaneKeys) taken from
// `own`, the launcher's environment as tmux made it.
std::vector<std::string> launch_environment(std::string_view handed,
                                            const std::vector<std::string>& own);

// The agent's side of one hand-over: a FIFO, readable and writable only by
// us, in a new private folder of the system's temporary folder; both are
// removed when this goes. Movable, not copyable.
class HandOver {
 public:
  static base::Result<HandOver> create();
  HandOver(HandOver&& other) noexcept;
  HandOver& operator=(HandOver&&) = delete;
  HandOver(const HandOver&) = delete;
  ~HandOver();

  const std::string& fifo() const { return fifo_; }

  // Waits until the launcher has opened the FIFO (at most `limit`; less
  // when ctx ends or `ended` says the pane's command has ended, which it
  // is asked about every quarter second), writes `env` and closes it.
  base::Status hand(const base::ContextPtr& ctx, const std::vector<std::string>& env,
                    std::chrono::milliseconds limit, const std::function<bool()>& ended);

 private:
  HandOver(std::string dir, std::string fifo) : dir_(std::move(dir)), fifo_(std::move(fifo)) {}
  void remove();

  std::string dir_;
  std::string fifo_;
};

// The launcher's side: the bytes written into `fifo` by one writer, read
// until it closes the FIFO; fails when none came within `limit`.
base::Result<std::string> read_handed_environment(const std::string& fifo,
                                                  std::chrono::milliseconds limit);

}  // namespace ostrel::tmux
