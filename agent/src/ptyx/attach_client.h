// One terminal attach: a `tmux attach` client running in a pseudo-terminal of
// its own, so that every viewer of a workspace has its own client and window
// size. Killing the client ends only this view, never the tmux session.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace ostrel::ptyx {

// What read() fails with once the client has ended and its output is drained.
const base::Error& ended_error();  // "terminal attach ended"
// What read(), write() and resize() fail with once close() has begun.
const base::Error& closed_error();  // "terminal attach closed"

// Reading (one task) may run at the same time as writing and resizing
// (another task) and as close() (a third); close() interrupts a blocked read
// or write.
class AttachClient {
 public:
  // Runs `tmux <server options> attach -t =SESSION_NAME` with our environment
  // and working folder on a new pseudo-terminal (its controlling terminal, in
  // a new process session). The target is exact, so "ws-a" never reaches
  // "ws-a1". No window size is set; the viewer's first resize sets it. A
  // session tmux does not know is not an error here: the client prints
  // tmux's complaint on the terminal and ends. Fails only when the client
  // cannot start (as when "tmux" is not found).
  static base::Result<std::unique_ptr<AttachClient>> attach(const std::string& session_name);

  ~AttachClient();  // close() unless already closed
  AttachClient(const AttachClient&) = delete;
  AttachClient& operator=(const AttachClient&) = delete;

  // Reads terminal output, blocking until some is there. Fails with
  // ended_error() once the client has ended and everything it wrote was read,
  // with closed_error() after close().
  base::Result<size_t> read(std::span<char> buf);
  // Writes keystrokes (all of them, unless it fails).
  base::Status write(std::string_view bytes);
  // Sets the terminal's window size (pixel sizes 0); tmux sees its client resized.
  base::Status resize(uint16_t rows, uint16_t cols);
  // Kills the client (SIGKILL) and reaps it, then closes the terminal and
  // returns the result of that. A failure to kill is ignored (the client may
  // have ended). Later calls do nothing.
  base::Status close();

  pid_t pid() const { return pid_; }

 private:
  AttachClient(base::Child child, int master, int wake);
  // Counts a read, write or resize in flight so that close() does not close
  // the descriptors under it; false once close() has begun.
  bool enter();
  void leave();
  // Waits until the terminal is ready for `events` or close() begins.
  base::Status wait_ready(short events);

  base::Child child_;
  const pid_t pid_;
  const int master_;
  const int wake_;  // eventfd, readable once close() has begun

  std::mutex mu_;
  std::condition_variable idle_;
  int in_flight_ = 0;
  bool closed_ = false;
};

}  // namespace ostrel::ptyx
