// One terminal attach: a `tmux attach` client running in a pseudo-terminal of
// its own, so that every viewer of a workspace has its own client and
// terminal size. Killing the client ends only this view, never the tmux
// session.
//
// The window's size is the writer's alone: tmux would otherwise size the
// shared window after its clients (the latest one, or a client that never
// said its size at tmux's default 80x24), cropping the writer's screen to a
// reader's. So the window is sized by hand (window-size manual) from the
// writer's size, and every client starts read-only and ignoring its size
// until it becomes the writer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "tmux/tmux.h"

namespace ostrel::ptyx {

// What read() fails with once the client has ended and its output is drained.
const base::Error& ended_error();  // "terminal attach ended"
// What read(), write() and resize() fail with once close() has run.
const base::Error& closed_error();  // "terminal attach closed"

// Nothing here waits: the owner waits on fd() with poll() next to whatever
// else it serves, so one thread can carry a whole terminal connection. Not
// safe for concurrent use.
class AttachClient {
 public:
  // Runs `tmux <server options of settings> -T RGB has-session -t
  // =SESSION_NAME ; set-option -w -t =SESSION_NAME: window-size manual ;
  // attach -f read-only,ignore-size -t =SESSION_NAME` with our environment
  // but TERM=xterm-256color (the viewers' terminal, with RGB colour) and our
  // working folder on a new pseudo-terminal (its controlling terminal, in a
  // new process session). The target is exact,
  // so "ws-a" never reaches "ws-a1". No terminal size is set; the viewer's
  // first resize sets it. A session tmux does not know is not an error here: the client
  // prints tmux's complaint on the terminal and ends. Fails only when the
  // client cannot start (as when "tmux" is not found).
  static base::Result<std::unique_ptr<AttachClient>> attach(const tmux::Settings& settings,
                                                            const std::string& session_name);

  ~AttachClient();  // close() unless already closed
  AttachClient(const AttachClient&) = delete;
  AttachClient& operator=(const AttachClient&) = delete;

  // The terminal, to wait on: readable when there is output or the client
  // has ended, writable when keystrokes fit. Valid until close().
  int fd() const { return master_; }

  // Reads the output that is there now, as much as fits in `buf`: 0 bytes
  // when there is none yet. Fails with ended_error() once the client has
  // ended and everything it wrote was read, with closed_error() after close().
  base::Result<size_t> read(std::span<char> buf);
  // Writes as many keystrokes as fit now and tells how many (0 when none
  // fit); the caller keeps the rest for when fd() is writable.
  base::Result<size_t> write(std::string_view bytes);
  // Sets the terminal's window size (pixel sizes 0); tmux sees its client resized.
  base::Status resize(uint16_t rows, uint16_t cols);

  // Whether tmux still takes no keys from this client (until become_writer()).
  bool read_only() const { return read_only_; }
  // Lets the client type and, when it has a size, makes it the window's.
  // Runs tmux and waits for it; the client must be attached (it has drawn).
  base::Status become_writer(std::optional<std::pair<uint16_t, uint16_t>> rows_cols);
  // Sets the session's window to rows x cols; runs tmux and waits for it.
  base::Status size_window(uint16_t rows, uint16_t cols);
  // Kills the client (SIGKILL) and reaps it, then closes the terminal and
  // returns the result of that. A failure to kill is ignored (the client may
  // have ended). Later calls do nothing.
  base::Status close();

  pid_t pid() const { return pid_; }

 private:
  AttachClient(base::Child child, int master, tmux::Settings settings, std::string session_name);
  base::Status run_tmux(const char* step, const std::vector<std::string>& words);

  base::Child child_;
  const tmux::Settings settings_;
  const std::string session_name_;
  const std::string tty_;  // the client's terminal, as tmux names the client
  bool read_only_ = true;
  const pid_t pid_;
  int master_;  // -1 once closed
};

}  // namespace ostrel::ptyx
