// tmux::Manager: creating, inspecting, typing into and killing sessions.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cerrno>

#include "base/strings.h"
#include "tmux/launcher.h"
#include "tmux/tmux.h"

namespace ostrel::tmux {

namespace {

constexpr std::string_view kBufferPrefix = "ostrel-send-";

// What a tmux client prints when the server went away before answering.
constexpr std::string_view kServerExited = "server exited unexpectedly";
constexpr int kNewSessionTries = 5;
constexpr std::chrono::milliseconds kNewSessionRetryPause{50};

// Error texts: step, session name, the run's error, tmux's combined output.
constexpr auto kNewSessionFailed = "tmux new-session {}: {}: {}";
constexpr auto kKillSessionFailed = "tmux kill-session {}: {}: {}";
constexpr auto kNoSession = "tmux paste: no session {}";
constexpr auto kLoadBufferFailed = "tmux load-buffer {}: {}: {}";
constexpr auto kPasteBufferFailed = "tmux paste-buffer {}: {}: {}";
constexpr auto kSendEnterFailed = "tmux send-keys Enter {}: {}: {}";
constexpr auto kSendKeysFailed = "tmux send-keys {}: {}: {}";
constexpr auto kCapturePaneFailed = "tmux capture-pane {}: {}";

constexpr char kRemainOnExit[] = "remain-on-exit";
constexpr char kPaneEndFormat[] = "#{pane_dead} #{pane_dead_status} #{pane_dead_signal}";
constexpr std::string_view kNoSessionEnd = "no session";

std::string run_error(const base::ProcessResult& r) {
  return r.error ? r.error->message() : std::string("exit status ") + std::to_string(r.exit_code);
}

// Why `dir` cannot be a session's working folder, in the runner's words for a
// run that cannot enter its folder ("chdir DIR: no such file or directory");
// empty when it can.
std::string unusable_folder(const std::string& dir) {
  struct stat st;
  int err = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  } else if (::access(dir.c_str(), X_OK) != 0) {
    err = errno;
  }
  if (err == 0) return {};
  return base::errno_error("chdir " + dir, err).message();
}

}  // namespace

Manager::Manager(Settings s) : settings_(std::move(s)), launcher_(default_launcher()) {}

Prepared Manager::prepare(const base::ContextPtr& ctx,
                          const std::vector<std::string>& words) const {
  Prepared p = command(ctx, settings_, words);
  if (env_) p.cmd.env = *env_;
  return p;
}

base::Status Manager::new_session(const base::ContextPtr& ctx, const std::string& name,
                                  const std::string& dir,
                                  const std::vector<std::string>& command_words,
                                  const std::vector<std::string>& env,
                                  bool keep_dead_pane) const {
  // tmux starts the session in its client's working folder, without a word,
  // when it cannot enter DIR: the coding agent would then work, with its
  // permission mode, in a folder nobody chose.
  if (std::string why = unusable_folder(dir); !why.empty()) {
    return std::unexpected(base::errorf(fmt::runtime(kNewSessionFailed), name, why, ""));
  }
  if (::access(launcher_.c_str(), X_OK) != 0) {
    std::string why = base::errno_error("session launcher " + launcher_, errno).message();
    return std::unexpected(base::errorf(fmt::runtime(kNewSessionFailed), name, why, ""));
  }
  auto hand_over = HandOver::create();
  if (!hand_over) {
    return std::unexpected(
        base::errorf(fmt::runtime(kNewSessionFailed), name, hand_over.error().message(), ""));
  }
  std::vector<std::string> words = {"new-session", "-d",     "-s",
                                    name,          "-c",     escape_format(dir),
                                    launcher_,     hand_over->fifo()};
  words.insert(words.end(), command_words.begin(), command_words.end());
  if (keep_dead_pane) {
    // One client run: the server handles the child's exit only after the
    // whole command list, so the option is set before the pane can go.
    words.insert(words.end(), {";", "set-option", "-t", pane_target(name), kRemainOnExit, "on"});
  }
  auto p = prepare(ctx, words);
  p.cmd.env = env;
  p.cmd.combine_output = true;
  auto r = p.run();
  // A server whose last session was just killed exits on its own; a client
  // that reaches it meanwhile is dropped before its command runs. Stop then
  // start, or a resume, would fail for no reason the caller could mend. A
  // later client starts a new server.
  for (int tries = 1; !r.ok() && tries < kNewSessionTries &&
                      r.out.find(kServerExited) != std::string::npos;
       tries++) {
    if (ctx->wait_for(kNewSessionRetryPause)) break;
    r = p.run();
  }
  if (!r.ok()) {
    return std::unexpected(
        base::errorf(fmt::runtime(kNewSessionFailed), name, run_error(r), r.out));
  }
  auto handed = hand_over->hand(ctx, env, kHandOverWait, [&] { return pane_end(ctx, name).has_value(); });
  if (!handed) {
    (void)kill_session(ctx, name);
    return std::unexpected(
        base::errorf(fmt::runtime(kNewSessionFailed), name, handed.error().message(), ""));
  }
  hide_status(ctx, name);
  return {};
}

std::optional<std::string> Manager::pane_end(const base::ContextPtr& ctx,
                                             const std::string& name) const {
  auto p = prepare(ctx, {"display-message", "-p", "-t", pane_target(name), kPaneEndFormat});
  auto r = p.run();
  std::string_view out = base::trim_ascii_space(r.out);
  // display-message on a missing target exits 0 and prints nothing.
  if (!r.ok() || out.empty()) return std::string(kNoSessionEnd);
  // "DEAD STATUS SIGNAL", the last two empty while the pane lives; a pane
  // killed by a signal has no status.
  std::vector<std::string_view> fields;
  for (size_t from = 0;;) {
    size_t blank = out.find(' ', from);
    fields.push_back(out.substr(from, blank == std::string_view::npos ? blank : blank - from));
    if (blank == std::string_view::npos) break;
    from = blank + 1;
  }
  if (fields[0] != "1") return std::nullopt;
  if (fields.size() > 2 && !fields[2].empty()) return "signal " + std::string(fields[2]);
  if (fields.size() < 2 || fields[1].empty()) return std::string(kEndedUnknown);
  return "exit status " + std::string(fields[1]);
}

std::optional<int> Manager::pane_pid(const base::ContextPtr& ctx, const std::string& name) const {
  auto p = prepare(ctx, {"display-message", "-p", "-t", pane_target(name), "#{pane_pid}"});
  auto r = p.run();
  std::string_view out = base::trim_ascii_space(r.out);
  int pid = 0;
  auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), pid);
  // display-message on a missing target exits 0 and prints nothing.
  if (!r.ok() || ec != std::errc() || end != out.data() + out.size() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

void Manager::keep_no_dead_pane(const base::ContextPtr& ctx, const std::string& name) const {
  auto p = prepare(ctx, {"set-option", "-u", "-t", pane_target(name), kRemainOnExit});
  p.cmd.combine_output = true;
  (void)p.run();
}

void Manager::hide_status(const base::ContextPtr& ctx, const std::string& name) const {
  auto p = prepare(ctx, {"set-option", "-t", pane_target(name), "status", "off"});
  p.cmd.combine_output = true;
  (void)p.run();
}

bool Manager::has_session(const base::ContextPtr& ctx, const std::string& name) const {
  auto p = prepare(ctx, {"has-session", "-t", session_target(name)});
  p.cmd.combine_output = true;
  return p.run().ok();
}

base::Status Manager::kill_session(const base::ContextPtr& ctx, const std::string& name) const {
  if (!has_session(ctx, name)) return {};
  auto p = prepare(ctx, {"kill-session", "-t", session_target(name)});
  p.cmd.combine_output = true;
  auto r = p.run();
  if (!r.ok()) {
    return std::unexpected(
        base::errorf(fmt::runtime(kKillSessionFailed), name, run_error(r), r.out));
  }
  return {};
}

base::Status Manager::paste(const base::ContextPtr& ctx, const std::string& name,
                            const std::string& text) const {
  if (!has_session(ctx, name)) {
    return std::unexpected(base::errorf(fmt::runtime(kNoSession), name));
  }
  const std::string buffer = std::string(kBufferPrefix) + name;

  auto load = prepare(ctx, {"load-buffer", "-b", buffer, "-"});
  load.cmd.stdin_data = text;
  load.cmd.combine_output = true;
  auto lr = load.run();
  if (!lr.ok()) {
    return std::unexpected(
        base::errorf(fmt::runtime(kLoadBufferFailed), name, run_error(lr), lr.out));
  }

  auto paste = prepare(ctx, {"paste-buffer", "-t", pane_target(name), "-b", buffer, "-d", "-p"});
  paste.cmd.combine_output = true;
  auto pr = paste.run();
  if (!pr.ok()) {
    return std::unexpected(
        base::errorf(fmt::runtime(kPasteBufferFailed), name, run_error(pr), pr.out));
  }
  return {};
}

base::Status Manager::submit_enter(const base::ContextPtr& ctx, const std::string& name) const {
  auto p = prepare(ctx, {"send-keys", "-t", pane_target(name), "Enter"});
  p.cmd.combine_output = true;
  auto r = p.run();
  if (!r.ok()) {
    return std::unexpected(
        base::errorf(fmt::runtime(kSendEnterFailed), name, run_error(r), r.out));
  }
  return {};
}

base::Status Manager::send_keys(const base::ContextPtr& ctx, const std::string& name,
                               const std::vector<std::string>& keys) const {
  std::vector<std::string> words = {"send-keys", "-t", pane_target(name)};
  words.insert(words.end(), keys.begin(), keys.end());
  auto p = prepare(ctx, words);
  p.cmd.combine_output = true;
  auto r = p.run();
  if (!r.ok()) return std::unexpected(base::errorf(fmt::runtime(kSendKeysFailed), name, run_error(r), r.out));
  return {};
}

base::Result<std::string> Manager::capture_pane(const base::ContextPtr& ctx, const std::string& name,
                                                int history) const {
  std::vector<std::string> words = {"capture-pane", "-t", pane_target(name), "-p"};
  if (history > 0) {
    words.push_back("-S");
    words.push_back(std::to_string(-history));
  }
  auto p = prepare(ctx, words);
  auto r = p.run();
  if (!r.ok()) {
    base::Error cause = r.error ? *r.error : base::Error(run_error(r));
    return std::unexpected(
        base::wrapf(cause, fmt::runtime(kCapturePaneFailed), name, cause.message()));
  }
  return r.out;
}

}  // namespace ostrel::tmux
