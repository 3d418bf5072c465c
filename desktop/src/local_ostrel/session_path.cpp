// The login shell's PATH, the session PATH built from it, and tool lookup.
#include "local_ostrel/session_path.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/utf8.h"

namespace ostrel::local_ostrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
// A start-up file that prints without end is cut off here instead of
// filling memory for five seconds.
constexpr size_t kMaxShellOutput = 4 << 20;

std::string login_shell() {
  const char* shell = getenv("SHELL");
  if (shell == nullptr || !base::utf8_valid(shell)) return "/bin/zsh";
  return shell;
}

std::vector<std::string> split_colon(const std::string& text) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (true) {
    size_t end = text.find(':', begin);
    out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

// Reads what is in the pipe now without waiting; false at end of output or
// on a read error.
bool drain_available(int fd, std::string& out) {
  char buf[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return true;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (out.size() < kMaxShellOutput) out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> text_between_markers(const std::string& output) {
  const std::string marker = kPathMarker;
  size_t first = output.find(marker);
  if (first == std::string::npos) return std::nullopt;
  size_t begin = first + marker.size();
  size_t second = output.find(marker, begin);
  if (second == std::string::npos) return std::nullopt;
  return output.substr(begin, second - begin);
}

std::optional<std::string> login_shell_path() {
  base::Command cmd;
  cmd.argv = {login_shell(), "-lic",
              std::string("printf '") + kPathMarker + "%s" + kPathMarker + "' \"$PATH\""};
  int out_fd = -1;
  auto child = base::spawn_piped(cmd, nullptr, &out_fd, nullptr);
  if (!child) return std::nullopt;

  // Read while the shell runs, so a talkative start-up file never blocks it
  // on a full pipe; the deadline bounds everything, including a background
  // child of the shell that keeps our pipe open after the shell has exited.
  const auto deadline = Clock::now() + kLoginShellDeadline;
  std::string output;
  bool open = true;
  bool exited = false;
  while (true) {
    exited = child->try_wait();
    if (open) open = drain_available(out_fd, output);
    if (exited) break;
    auto now = Clock::now();
    if (now >= deadline || output.size() >= kMaxShellOutput) break;
    auto wait = std::min<Clock::duration>(kPollInterval, deadline - now);
    if (open) {
      pollfd p{out_fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
  ::close(out_fd);
  if (!exited) {
    child->signal(SIGKILL);
    child->wait();
    return std::nullopt;
  }
  if (output.size() >= kMaxShellOutput || !base::utf8_valid(output)) return std::nullopt;
  return text_between_markers(output);
}

std::string compose_session_path(const std::optional<std::string>& shell_path,
                                 const std::string& home) {
  std::vector<std::string> entries;
  if (shell_path) {
    for (auto& piece : split_colon(*shell_path)) {
      if (!piece.empty()) entries.push_back(std::move(piece));
    }
  }
  const std::string fixed[] = {home + "/.local/bin", home + "/.claude/local", "/opt/homebrew/bin",
                               "/usr/local/bin",     "/usr/bin",             "/bin",
                               "/usr/sbin",          "/sbin"};
  for (const auto& dir : fixed) {
    if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.push_back(dir);
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(':');
    out += entries[i];
  }
  return out;
}

const std::string& session_path() {
  static const std::string path = [] {
    const char* home = getenv("HOME");
    std::string h = home != nullptr && base::utf8_valid(home) ? home : "";
    return compose_session_path(login_shell_path(), h);
  }();
  return path;
}

std::optional<std::string> which_in(const std::string& search_path, const std::string& name) {
  namespace fs = std::filesystem;
  for (const auto& dir : split_colon(search_path)) {
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return base::utf8_sanitize(candidate.string());
  }
  return std::nullopt;
}

std::optional<std::string> which(const std::string& name) { return which_in(session_path(), name); }

}  // namespace ostrel::local_ostrel
