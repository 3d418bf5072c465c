// The sign-in session and the five command bodies.
#include "claude_login/claude_login.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "claude_login/text.h"

namespace ostrel::claude_login {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned short kCols = 120;
constexpr unsigned short kRows = 48;
constexpr size_t kDetailLines = 6;

constexpr const char* kNotFound = "claude-cli-not-found";
constexpr const char* kNoLogin = "no-login-in-progress";
constexpr const char* kEmptyCode = "empty-code";
constexpr const char* kNoToken = "no-token-in-output";
constexpr const char* kNoUrl = "no-authorize-url";

// spawn_in_pty reports both the terminal's and the start's failures; the
// terminal's are the ones made before any process exists.
bool is_pty_error(const std::string& message) {
  for (std::string_view p : {"posix_openpt:", "unlockpt:", "ptsname:", "open /dev/", "set window size:"}) {
    if (message.starts_with(p)) return true;
  }
  return false;
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The last few non-blank lines of the cleaned output, tokens masked, joined
// with " | ": what the page shows when no address came.
std::string failure_detail(std::string_view cleaned) {
  std::string masked = redact_tokens(cleaned);
  std::vector<std::string_view> lines;
  std::string_view rest = masked;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t from = lines.size() > kDetailLines ? lines.size() - kDetailLines : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); i++) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

// Runs `fn` on a detached thread; false when no thread could be made.
template <class Fn>
bool detach(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

constexpr const char* kAppEnding = "app-ending";

// Reaps the tool once it ends, so no sign-in leaves a zombie; only the app's
// end signals it.
void reap_when_done(const std::shared_ptr<base::Child>& holder) {
  if (!detach([holder] { holder->wait(); })) {
    // No thread to wait on: keep the handle for the rest of the run rather
    // than let its destructor kill the tool.
    new std::shared_ptr<base::Child>(holder);
  }
}

}  // namespace

// The writing end of the terminal. Closing it first writes a line feed and
// the terminal's end-of-file character, which tells a tool that reads in
// canonical mode that its input has ended.
class TerminalWriter {
 public:
  explicit TerminalWriter(int fd) : fd_(fd) {}
  ~TerminalWriter() { close(); }
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  // Writes all of `data`; the system's error text on failure.
  std::optional<std::string> write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::errno_text(errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  void close() {
    if (fd_ < 0) return;
    std::string end = "\n";
    struct termios t{};
    if (tcgetattr(fd_, &t) == 0 && t.c_cc[VEOF] != _POSIX_VDISABLE) end += static_cast<char>(t.c_cc[VEOF]);
    write_all(end);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct ClaudeLogin {
  std::unique_ptr<TerminalWriter> writer;
  OutputPtr output;
  WakePtr wake;

  // Releases the fields in the order the tool should notice: its input ends
  // first; the reader keeps the terminal open until the tool closes it.
  void end() {
    writer.reset();
    output.reset();
    if (wake) wake->drop_receiver();
    wake.reset();
  }
};

ClaudeLoginState::ClaudeLoginState(ToolLookup find_tool, LoginLimits limits)
    : find_tool_(std::move(find_tool)), limits_(limits) {}

ClaudeLoginState::~ClaudeLoginState() {
  std::lock_guard lock(session_mu_);
  end_session_locked();
}

void ClaudeLoginState::end_session_locked() {
  if (!session_) return;
  session_->end();
  session_.reset();
}

lib::CommandResult ClaudeLoginState::start() {
  auto tool = find_tool_ ? find_tool_() : std::nullopt;
  if (!tool) return std::unexpected(std::string(kNotFound));

  base::Command cmd;
  cmd.argv = {*tool, "setup-token"};
  cmd.env = base::env_with(base::environ_list(), {"TERM=xterm-256color"});
  if (const char* home = std::getenv("HOME")) cmd.dir = home;
  int master_fd = -1;
  {
    // Held across the start, so that shutdown() either sees this tool or
    // comes first and no tool starts.
    std::lock_guard lock(tools_mu_);
    if (ending_) return std::unexpected(std::string(kAppEnding));
    auto child = base::spawn_in_pty(cmd, kCols, kRows, &master_fd);
    if (!child) {
      const auto& m = child.error().message();
      return std::unexpected((is_pty_error(m) ? "pty-failed: " : "spawn-failed: ") + m);
    }
    std::erase_if(tools_, [](const auto& t) { return t->reaped(); });
    tools_.push_back(std::make_shared<base::Child>(std::move(*child)));
    reap_when_done(tools_.back());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } master{master_fd};

  int read_fd = fcntl(master.fd, F_DUPFD_CLOEXEC, 3);
  if (read_fd < 0) return std::unexpected("pty-read-failed: " + base::errno_text(errno));
  int write_fd = fcntl(master.fd, F_DUPFD_CLOEXEC, 3);
  if (write_fd < 0) {
    int err = errno;
    ::close(read_fd);
    return std::unexpected("pty-write-failed: " + base::errno_text(err));
  }

  auto login = std::make_unique<ClaudeLogin>();
  login->writer = std::make_unique<TerminalWriter>(write_fd);
  login->output = std::make_shared<SharedOutput>();
  login->wake = std::make_shared<Wake>();
  if (!detach([read_fd, output = login->output, wake = login->wake] {
        read_output(read_fd, output, wake);
      })) {
    ::close(read_fd);
    return std::unexpected(std::string("spawn-failed: reader thread could not be started"));
  }

  auto url = await_match(login->output, *login->wake, limits_.start_wait, limits_.wait_slice,
                         find_authorize_url);
  {
    std::lock_guard lock(session_mu_);
    end_session_locked();
    session_ = std::move(login);
  }
  if (url) return base::json::Value(*url);

  std::string cleaned;
  {
    std::lock_guard lock(session_mu_);
    if (session_) {
      std::lock_guard out_lock(session_->output->mu);
      cleaned = session_->output->text;
    }
  }
  std::string detail = failure_detail(strip_ansi(cleaned));
  if (detail.empty()) return std::unexpected(std::string(kNoUrl));
  return std::unexpected(std::string(kNoUrl) + ": " + detail);
}

lib::CommandResult ClaudeLoginState::poll() {
  OutputPtr output;
  {
    std::lock_guard lock(session_mu_);
    if (!session_) return std::unexpected(std::string(kNoLogin));
    output = session_->output;
  }
  auto deadline = Clock::now() + limits_.poll_for;
  while (true) {
    std::optional<std::string> token;
    {
      std::lock_guard out_lock(output->mu);
      token = find_token(strip_ansi(output->text));
      std::lock_guard last_lock(last_output_mu_);
      last_output_ = output->text;
    }
    if (token) {
      // Whichever session is stored now ends: the output lock is released
      // first, so this never waits for the session lock while holding it.
      std::lock_guard lock(session_mu_);
      end_session_locked();
      return base::json::Value(*token);
    }
    if (Clock::now() >= deadline || ending()) return base::json::Value(nullptr);
    std::this_thread::sleep_for(limits_.poll_every);
  }
}

lib::CommandResult ClaudeLoginState::submit(const std::string& code) {
  std::string typed(base::trim_ascii_space(code));
  if (typed.empty()) return std::unexpected(std::string(kEmptyCode));
  // Held through the write and the whole wait: a poll, cancel or start that
  // comes meanwhile waits for this submit's outcome.
  std::lock_guard lock(session_mu_);
  if (!session_) return std::unexpected(std::string(kNoLogin));
  // The tool reads in raw mode: a carriage return is the Enter key.
  if (auto err = session_->writer->write_all(typed + "\r")) {
    return std::unexpected("write-failed: " + *err);
  }
  auto token = await_match(session_->output, *session_->wake, limits_.submit_wait,
                           limits_.wait_slice, find_token);
  end_session_locked();
  if (!token) return std::unexpected(std::string(kNoToken));
  return base::json::Value(*token);
}

bool ClaudeLoginState::ending() {
  std::lock_guard lock(tools_mu_);
  return ending_;
}

void ClaudeLoginState::shutdown() {
  std::vector<std::shared_ptr<base::Child>> tools;
  {
    std::lock_guard lock(tools_mu_);
    ending_ = true;
    tools.swap(tools_);
  }
  // The whole session the tool leads, so that no helper of it keeps the
  // terminal open: once it closes, a start or submit waiting for output sees
  // the reader end and returns.
  for (const auto& t : tools) t->signal_group(SIGKILL);
  for (const auto& t : tools) t->wait();
}

lib::CommandResult ClaudeLoginState::cancel() {
  std::lock_guard lock(session_mu_);
  end_session_locked();
  return base::json::Value(nullptr);
}

lib::CommandResult ClaudeLoginState::debug() {
  std::string copy;
  {
    std::lock_guard lock(last_output_mu_);
    copy = last_output_;
  }
  return base::json::Value(redact_tokens_counted(strip_ansi(copy)));
}

lib::CommandResult connect_claude_start(ClaudeLoginState& state) { return state.start(); }
lib::CommandResult connect_claude_poll(ClaudeLoginState& state) { return state.poll(); }
lib::CommandResult connect_claude_submit(ClaudeLoginState& state, const std::string& code) {
  return state.submit(code);
}
lib::CommandResult connect_claude_cancel(ClaudeLoginState& state) { return state.cancel(); }
lib::CommandResult connect_claude_debug(ClaudeLoginState& state) { return state.debug(); }

}  // namespace ostrel::claude_login
