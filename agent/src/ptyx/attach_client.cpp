// AttachClient: the tmux attach client on a non-blocking pseudo-terminal.
#include "ptyx/attach_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"

namespace ostrel::ptyx {

namespace {

constexpr const char* kProgram = "tmux";
constexpr const char* kTerminalType = "TERM=xterm-256color";

}  // namespace

const base::Error& ended_error() {
  static const base::Error e("terminal attach ended");
  return e;
}

const base::Error& closed_error() {
  static const base::Error e("terminal attach closed");
  return e;
}

base::Result<std::unique_ptr<AttachClient>> AttachClient::attach(const tmux::Settings& settings,
                                                                 const std::string& session_name) {
  base::Command cmd;
  cmd.argv.push_back(kProgram);
  // One tmux run: the window is sized by hand before this client can count.
  // has-session first, so that a missing session gets tmux's own complaint.
  const std::string session = tmux::session_target(session_name);
  for (auto& w : tmux::args(settings, {"-T", "RGB", "has-session", "-t", session, ";", "set-option", "-w", "-t",
                                       tmux::pane_target(session_name), "window-size", "manual", ";", "attach",
                                       "-f", "read-only,ignore-size", "-t", session})) {
    cmd.argv.push_back(std::move(w));
  }
  // Whatever terminal the agent was started from, the viewer's is an xterm
  // of 256 and RGB colours: tmux would otherwise turn colours into ones the
  // agent's terminal has, or refuse to start without TERM.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TERM=")) env.emplace_back(*e);
  }
  env.emplace_back(kTerminalType);
  cmd.env = std::move(env);
  int master = -1;
  // 0 x 0 is "no size": tmux keeps its defaults until the first resize.
  auto child = base::spawn_in_pty(cmd, 0, 0, &master);
  if (!child) return base::fail(child.error());
  int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(master);
    return base::fail(base::errno_error("set terminal non-blocking", err));  // ~Child kills and reaps
  }
  return std::unique_ptr<AttachClient>(new AttachClient(std::move(*child), master, settings, session_name));
}

namespace {
std::string terminal_name(int master) {
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return {};
  return name;
}
}  // namespace

AttachClient::AttachClient(base::Child child, int master, tmux::Settings settings, std::string session_name)
    : child_(std::move(child)),
      settings_(std::move(settings)),
      session_name_(std::move(session_name)),
      tty_(terminal_name(master)),
      pid_(child_.pid()),
      master_(master) {}

AttachClient::~AttachClient() { (void)close(); }

base::Result<size_t> AttachClient::read(std::span<char> buf) {
  if (master_ < 0) return base::fail(closed_error());
  // One read(2) of a pseudo-terminal gives at most what its line discipline
  // holds (4 KiB); the rest waits in the kernel. Reading on until the
  // buffer is full or nothing is left costs one read per 4 KiB instead of a
  // poll and a read.
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(master_, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // What was read goes first; the end or the failure shows on the next call.
    if (got > 0) break;
    if (n < 0 && errno == EAGAIN) return size_t{0};
    // The client closed its side of the terminal (EIO from a master, or 0):
    // reap it now rather than leaving a zombie until close().
    if (n == 0 || errno == EIO) {
      child_.try_wait();
      return base::fail(ended_error());
    }
    return base::fail(base::errno_error("read terminal", errno));
  }
  return got;
}

base::Result<size_t> AttachClient::write(std::string_view bytes) {
  if (master_ < 0) return base::fail(closed_error());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    return base::fail(base::errno_error("write terminal", errno));
  }
  return done;
}

base::Status AttachClient::resize(uint16_t rows, uint16_t cols) {
  if (master_ < 0) return base::fail(closed_error());
  return base::pty_resize(master_, cols, rows);
}

base::Status AttachClient::become_writer(std::optional<std::pair<uint16_t, uint16_t>> rows_cols) {
  if (!read_only_) return {};
  if (master_ < 0) return base::fail(closed_error());
  // -r toggles read-only and ignore-size together: both are on until now.
  std::vector<std::string> words = {"switch-client", "-c", tty_, "-t", tmux::session_target(session_name_), "-r"};
  if (rows_cols) {
    for (auto& w : std::vector<std::string>{";", "resize-window", "-t", tmux::pane_target(session_name_), "-x",
                                            std::to_string(rows_cols->second), "-y",
                                            std::to_string(rows_cols->first)}) {
      words.push_back(std::move(w));
    }
  }
  auto done = run_tmux("make terminal writer", words);
  if (done) read_only_ = false;
  return done;
}

base::Status AttachClient::size_window(uint16_t rows, uint16_t cols) {
  if (master_ < 0) return base::fail(closed_error());
  return run_tmux("size terminal window", {"resize-window", "-t", tmux::pane_target(session_name_), "-x",
                                           std::to_string(cols), "-y", std::to_string(rows)});
}

base::Status AttachClient::run_tmux(const char* step, const std::vector<std::string>& words) {
  auto prepared = tmux::command(base::Context::background(), settings_, words);
  prepared.cmd.combine_output = true;
  auto result = prepared.run();
  if (result.ok()) return {};
  std::string text = fmt::format("{} {}: {}", step, session_name_, result.error->message());
  if (auto said = base::trim_space(result.out); !said.empty()) text += fmt::format(": {}", said);
  return base::fail(result.error->wrap(std::move(text)));
}

base::Status AttachClient::close() {
  if (master_ < 0) return {};
  child_.signal(SIGKILL);
  child_.wait();
  int fd = master_;
  master_ = -1;
  if (::close(fd) != 0) return base::fail(base::errno_error("close terminal", errno));
  return {};
}

}  // namespace ostrel::ptyx
