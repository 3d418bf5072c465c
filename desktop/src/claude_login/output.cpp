// The sign-in tool's reader thread and the wait for a match in its output.
#include "claude_login/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "claude_login/text.h"

namespace ostrel::claude_login {

bool Wake::send() {
  {
    std::lock_guard lock(mu_);
    if (receiver_dropped_) return false;
    items_++;
  }
  cv_.notify_one();
  return true;
}

void Wake::close_sender() {
  {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
  }
  cv_.notify_one();
}

void Wake::drop_receiver() {
  std::lock_guard lock(mu_);
  receiver_dropped_ = true;
  items_ = 0;
}

Wake::Got Wake::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return items_ > 0 || sender_closed_; });
  if (items_ > 0) {
    items_--;
    return Got::kItem;
  }
  return sender_closed_ ? Got::kClosed : Got::kTimeout;
}

void read_output(int fd, OutputPtr output, WakePtr wake) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A pseudo-terminal whose other side has closed reports EIO: the end.
    if (n <= 0) break;
    std::string chunk = decode_lossy(std::string_view(buf, static_cast<size_t>(n)));
    {
      std::lock_guard lock(output->mu);
      output->text += chunk;
    }
    wake->send();
  }
  ::close(fd);
  wake->close_sender();
}

std::optional<std::string> await_match(const OutputPtr& output, Wake& wake,
                                       std::chrono::milliseconds limit,
                                       std::chrono::milliseconds slice, const Finder& find) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  auto look = [&]() -> std::optional<std::string> {
    std::lock_guard lock(output->mu);
    return find(strip_ansi(output->text));
  };
  while (true) {
    if (auto m = look()) return m;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1);
    if (wake.receive_for(std::min(left, slice)) == Wake::Got::kClosed) return look();
  }
}

}  // namespace ostrel::claude_login
