// Handing a session its environment through a private FIFO.
#include "tmux/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>

#include "base/files.h"

namespace ostrel::tmux {

namespace {

constexpr std::string_view kFolderPattern = "ostrel-launch-XXXXXX";
constexpr std::string_view kFifoName = "env";
constexpr std::chrono::milliseconds kOpenRetry{10};
// Asks whether the pane's command ended once per this many retries.
constexpr int kRetriesPerEndCheck = 25;

std::string_view key_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

int remaining_ms(base::Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Writes all of `data` to the non-blocking `fd` by `deadline`. SIGPIPE (the
// launcher gone) is blocked on this thread and swallowed, so that it never
// ends a process that does not ignore it.
base::Status write_all(int fd, std::string_view data, base::Clock::time_point deadline,
                       const std::string& fifo) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  int err = 0;
  while (!data.empty() && err == 0) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      err = errno;
      break;
    }
    pollfd p{.fd = fd, .events = POLLOUT};
    int ms = remaining_ms(deadline);
    if (ms == 0 || (::poll(&p, 1, ms) == 0 && remaining_ms(deadline) == 0)) err = ETIMEDOUT;
  }
  if (err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) return std::unexpected(base::path_error("write", fifo, err));
  return {};
}

}  // namespace

std::string default_launcher() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string self(buf, static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return "";
  return self.substr(0, slash + 1) + std::string(kLauncherName);
}

std::string encode_environment(const std::vector<std::string>& env) {
  std::string out;
  for (const std::string& entry : env) {
    out += entry;
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> launch_environment(std::string_view handed,
                                            const std::vector<std::string>& own) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> at;  // key -> its place in out
  auto put = [&](std::string_view entry) {
    if (entry.find('=') == std::string_view::npos) return;
    std::string_view key = key_of(entry);
    if (auto it = at.find(key); it != at.end()) {
      out[it->second] = std::string(entry);
    } else {
      at.emplace(std::string(key), out.size());
      out.emplace_back(entry);
    }
  };
  auto pane_key = [](std::string_view key) {
    for (std::string_view k : kPaneKeys) {
      if (k == key) return true;
    }
    return false;
  };
  while (!handed.empty()) {
    size_t end = handed.find('\0');
    std::string_view entry = handed.substr(0, end);
    if (!pane_key(key_of(entry))) put(entry);
    if (end == std::string_view::npos) break;
    handed.remove_prefix(end + 1);
  }
  for (const std::string& entry : own) {
    if (pane_key(key_of(entry))) put(entry);
  }
  return out;
}

base::Result<HandOver> HandOver::create() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += kFolderPattern;
  // mkdtemp makes the folder with mode 0700: nobody else reaches the FIFO.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(base::path_error("mkdtemp", pattern, errno));
  }
  HandOver h(pattern, pattern + "/" + std::string(kFifoName));
  if (::mkfifo(h.fifo_.c_str(), 0600) != 0) {
    return std::unexpected(base::path_error("mkfifo", h.fifo_, errno));
  }
  return h;
}

HandOver::HandOver(HandOver&& other) noexcept
    : dir_(std::move(other.dir_)), fifo_(std::move(other.fifo_)) {
  other.dir_.clear();
  other.fifo_.clear();
}

HandOver::~HandOver() { remove(); }

void HandOver::remove() {
  if (!fifo_.empty()) ::unlink(fifo_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  fifo_.clear();
  dir_.clear();
}

base::Status HandOver::hand(const base::ContextPtr& ctx, const std::vector<std::string>& env,
                            std::chrono::milliseconds limit, const std::function<bool()>& ended) {
  const auto deadline = base::Clock::now() + limit;
  int fd = -1;
  // Opening for writing fails with ENXIO until the launcher has the FIFO
  // open for reading; it never blocks.
  for (int tries = 1;; tries++) {
    fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != ENXIO) return std::unexpected(base::path_error("open", fifo_, err));
    if (base::Clock::now() >= deadline) {
      return base::fail("hand over the environment: the session's launcher did not start");
    }
    if (ended && tries % kRetriesPerEndCheck == 0 && ended()) {
      return base::fail("hand over the environment: the session ended before its launcher read it");
    }
    if (ctx->wait_for(kOpenRetry)) return base::fail("hand over the environment: cancelled");
  }
  auto written = write_all(fd, encode_environment(env), deadline, fifo_);
  ::close(fd);
  // Nothing else ever reads it: gone as soon as it has been handed over.
  remove();
  return written;
}

base::Result<std::string> read_handed_environment(const std::string& fifo,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = base::Clock::now() + limit;
  // Non-blocking, so that an agent that never comes cannot keep us waiting
  // for good. Until a writer has come and gone poll reports no hang-up, so
  // a read that gives 0 after poll is the writer's end.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::path_error("open", fifo, errno));
  std::string out;
  char buf[16 << 10];
  while (true) {
    pollfd p{.fd = fd, .events = POLLIN};
    int ms = remaining_ms(deadline);
    int ready = ms == 0 ? 0 : ::poll(&p, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::close(fd);
      return base::fail("read " + fifo + ": no environment came");
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    int err = n < 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return std::unexpected(base::path_error("read", fifo, err));
    return out;
  }
}

}  // namespace ostrel::tmux
