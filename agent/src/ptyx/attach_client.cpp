#include "ptyx/attach_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "tmux/tmux.h"

namespace ostrel::ptyx {

namespace {

constexpr const char* kProgram = "tmux";

std::string errno_text(int err) {
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

const base::Error& ended_error() {
  static const base::Error e("terminal attach ended");
  return e;
}

const base::Error& closed_error() {
  static const base::Error e("terminal attach closed");
  return e;
}

base::Result<std::unique_ptr<AttachClient>> AttachClient::attach(const std::string& session_name) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::fail("eventfd: " + errno_text(errno));

  base::Command cmd;
  cmd.argv.push_back(kProgram);
  for (auto& w : tmux::args({"attach", "-t", tmux::session_target(session_name)})) {
    cmd.argv.push_back(std::move(w));
  }
  int master = -1;
  // 0 x 0 is "no size": tmux keeps its defaults until the first resize.
  auto child = base::spawn_in_pty(cmd, 0, 0, &master);
  if (!child) {
    ::close(wake);
    return base::fail(child.error());
  }
  // Reads and writes wait in poll() next to the wake descriptor, so close()
  // can always interrupt them.
  int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(master);
    ::close(wake);
    return base::fail("set terminal non-blocking: " + errno_text(err));  // ~Child kills and reaps
  }
  return std::unique_ptr<AttachClient>(new AttachClient(std::move(*child), master, wake));
}

AttachClient::AttachClient(base::Child child, int master, int wake)
    : child_(std::move(child)), pid_(child_.pid()), master_(master), wake_(wake) {}

AttachClient::~AttachClient() { close(); }

bool AttachClient::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++in_flight_;
  return true;
}

void AttachClient::leave() {
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0) idle_.notify_all();
}

base::Status AttachClient::wait_ready(short events) {
  pollfd fds[2] = {{master_, events, 0}, {wake_, POLLIN, 0}};
  while (true) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("poll terminal: " + errno_text(errno));
    if (fds[1].revents != 0) return base::fail(closed_error());
    return {};  // ready, or hung up: the next read or write tells which
  }
}

base::Result<size_t> AttachClient::read(std::span<char> buf) {
  if (!enter()) return base::fail(closed_error());
  struct Leave {
    AttachClient* s;
    ~Leave() { s->leave(); }
  } leave{this};
  while (true) {
    ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto s = wait_ready(POLLIN); !s) return base::fail(s.error());
      continue;
    }
    // The client closed its side of the terminal (EIO from a master, or 0):
    // reap it now rather than leaving a zombie until close().
    if (n == 0 || errno == EIO) {
      child_.try_wait();
      return base::fail(ended_error());
    }
    return base::fail("read terminal: " + errno_text(errno));
  }
}

base::Status AttachClient::write(std::string_view bytes) {
  if (!enter()) return base::fail(closed_error());
  struct Leave {
    AttachClient* s;
    ~Leave() { s->leave(); }
  } leave{this};
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto s = wait_ready(POLLOUT); !s) return s;
      continue;
    }
    return base::fail("write terminal: " + errno_text(errno));
  }
  return {};
}

base::Status AttachClient::resize(uint16_t rows, uint16_t cols) {
  if (!enter()) return base::fail(closed_error());
  auto s = base::pty_resize(master_, cols, rows);
  leave();
  return s;
}

base::Status AttachClient::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  child_.signal(SIGKILL);
  child_.wait();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }
  ::close(wake_);
  if (::close(master_) != 0) return base::fail("close terminal: " + errno_text(errno));
  return {};
}

}  // namespace ostrel::ptyx
