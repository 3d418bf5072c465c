// Runs the outside program `tmux` for the agent. Every coding-agent session is
// a detached tmux session on the server chosen by OSTREL_TMUX_SOCKET (and
// configured by OSTREL_TMUX_CONFIG); everything that talks to that server -- the
// workspace service, the terminal recorder, the terminal attach -- builds its
// tmux runs here from the same Settings so that all of them reach the same
// server the same way.
//
// Targets are always exact: tmux matches "-t NAME" by prefix when no session
// is named NAME exactly, so a stop of "ws-a" would otherwise kill "ws-a1".
// Use session_target() for session targets and pane_target() for pane and
// window targets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace ostrel::tmux {

// Which server to reach. An empty field means "not given".
struct Settings {
  std::string socket;  // "-L" name
  std::string config;  // "-f" file
};

// The settings that OSTREL_TMUX_SOCKET and OSTREL_TMUX_CONFIG name now (unset
// and empty both mean not given). The agent reads them once at start and
// passes them to everything that runs tmux.
Settings environment_settings();

// "-L SOCKET" when given, then "-f CONFIG" when given, then `words` unchanged.
std::vector<std::string> args(const Settings& s, const std::vector<std::string>& words);

// "=NAME": the exact target of a session (has-session, kill-session, attach).
std::string session_target(std::string_view name);
// "=NAME:": the exact target of a session's current window and pane
// (set-option, paste-buffer, send-keys, capture-pane, pipe-pane,
// display-message).
std::string pane_target(std::string_view name);

// tmux expands "-c DIR" of new-session and the command of pipe-pane as
// formats; this writes every "#" as "##" so that the text reaches tmux's
// expansion unchanged.
std::string escape_format(std::string_view text);

// A prepared, not yet started tmux run bound to a context. `cmd` holds the
// program (tmux, found on our PATH now, or the bare name when it is not there
// so the run fails with the lookup error) and the words of args(); it inherits
// our whole environment and gets empty standard input unless the caller sets
// `cmd.env` / `cmd.stdin_data`. run() kills the process when ctx ends.
struct Prepared {
  base::ContextPtr ctx;
  base::Command cmd;

  base::ProcessResult run() const { return base::run(ctx, cmd); }
};

Prepared command(const base::ContextPtr& ctx, const Settings& s,
                 const std::vector<std::string>& words);

// What pane_end() says of a dead pane whose exit status tmux has not learnt.
inline constexpr std::string_view kEndedUnknown = "ended";

// Creates, inspects, types into and kills sessions. Keeps no state between
// calls, so any number of calls may run at once. Error texts follow
// "tmux <step> NAME: <run error>: <combined output>".
class Manager {
 public:
  // Reaches the server `s` names.
  explicit Manager(Settings s);

  // The environment (KEY=value entries) of every tmux run but new_session,
  // which names its own; our whole environment when never set. Set once,
  // before the first call.
  void set_environment(std::vector<std::string> env) { env_ = std::move(env); }

  // The settings given at construction, so that other runs (a recorder's)
  // reach the same server.
  const Settings& settings() const { return settings_; }

  // The session launcher (tmux/launcher.h) that new_session runs; by
  // default the one beside the running program. Set once, before the first
  // call.
  void set_launcher(std::string path) { launcher_ = std::move(path); }

  // new-session -d -s NAME -c DIR, its pane running CMD... with exactly
  // `env` (KEY=value entries, a later one overriding an earlier one) and
  // tmux's own keys of the pane: the launcher takes `env` from us through a
  // private FIFO, so no value stands on a command line and none comes from
  // the server's environment. Then hides the status line. Fails without
  // running tmux when DIR is not a folder it can enter, since tmux would
  // quietly start the session in our own working folder instead; kills the
  // session when its launcher does not take the environment.
  // `keep_dead_pane` sets remain-on-exit in the same tmux run, before the
  // server can see CMD end, so that a command that dies at once leaves its
  // pane to read (see pane_end, keep_no_dead_pane).
  base::Status new_session(const base::ContextPtr& ctx, const std::string& name,
                           const std::string& dir, const std::vector<std::string>& command,
                           const std::vector<std::string>& env,
                           bool keep_dead_pane = false) const;
  // How the session's command ended: nullopt while it runs; "exit status N"
  // (or "signal N") once its pane is dead, kEndedUnknown while tmux does not
  // know yet; "no session" when tmux has none.
  std::optional<std::string> pane_end(const base::ContextPtr& ctx, const std::string& name) const;
  // The process id of the session's pane (its command's process); nullopt
  // when tmux has no such session.
  std::optional<int> pane_pid(const base::ContextPtr& ctx, const std::string& name) const;
  // Unsets remain-on-exit, so that the session ends with its command again.
  void keep_no_dead_pane(const base::ContextPtr& ctx, const std::string& name) const;
  // Turns the session's status line off; failures are ignored.
  void hide_status(const base::ContextPtr& ctx, const std::string& name) const;
  // True exactly when has-session ran and exited 0.
  bool has_session(const base::ContextPtr& ctx, const std::string& name) const;
  // Success when no such session exists (nothing is killed then).
  base::Status kill_session(const base::ContextPtr& ctx, const std::string& name) const;
  // Loads `text` byte for byte into the buffer "ostrel-send-NAME" and pastes it
  // as a bracketed paste into the session's pane, deleting the buffer. Presses
  // no key. Callers serialise pastes into one session (shared buffer name).
  base::Status paste(const base::ContextPtr& ctx, const std::string& name,
                     const std::string& text) const;
  // send-keys Enter.
  base::Status submit_enter(const base::ContextPtr& ctx, const std::string& name) const;
  // send-keys with tmux's key names (e.g. "Down"), in one run.
  base::Status send_keys(const base::ContextPtr& ctx, const std::string& name,
                         const std::vector<std::string>& keys) const;
  // The pane's text as tmux printed it on standard output, preceded by up to
  // `history` lines that scrolled off it; on failure the error wraps the
  // run's error (standard error is not kept).
  base::Result<std::string> capture_pane(const base::ContextPtr& ctx, const std::string& name,
                                         int history = 0) const;

 private:
  Prepared prepare(const base::ContextPtr& ctx, const std::vector<std::string>& words) const;

  Settings settings_;  // constant after construction
  std::optional<std::vector<std::string>> env_;
  std::string launcher_;
};

}  // namespace ostrel::tmux
