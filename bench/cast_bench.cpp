// Terminal recording throughput. A private tmux server runs a pane that `cat`s
// a 10 MB file of terminal-like text (coloured lines); the figure is MB of pane
// output per second from the key press until the recorder's stop has put the
// last byte into the cast, next to the same run without a recorder (what tmux
// alone costs). The recorder masks three secrets, as a session's does. Also: the cast's size for that output, and the cast writer's
// own throughput fed from memory in 4096-byte pieces.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "cast/recorder.h"
#include "cast/writer.h"
#include "tests/support/support.h"
#include "tmux/tmux.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kTotal = 10u << 20;
constexpr const char* kSession = "ws-bench";
// Shaped like the values a session's recorder masks: two keys and the agent secret.
const std::vector<std::string> kSecrets = {
    "sk-ant-api03-" + std::string(95, 'K'), "sk-ant-oat01-" + std::string(95, 'T'),
    "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0"};

std::string terminal_output(size_t n) {
  std::mt19937_64 rng(7);
  std::string s;
  s.reserve(n + 200);
  while (s.size() < n) {
    s += "\x1b[32m";
    for (int i = 0, len = 20 + static_cast<int>(rng() % 100); i < len; ++i) {
      s += static_cast<char>(' ' + rng() % 95);
    }
    s += "\x1b[0m\n";
  }
  s.resize(n - 1);
  s += '\n';
  return s;
}

// The bench's private tmux server.
ostrel::tmux::Settings server(const std::string& socket) { return {socket, "/dev/null"}; }

bool tmux_run(const std::string& socket, const std::vector<std::string>& words) {
  auto r = ostrel::tmux::command(base::Context::background(), server(socket), words).run();
  if (!r.ok()) fmt::print(stderr, "tmux {}: {}: {}\n", words.at(0), r.error->message(), r.out);
  return r.ok();
}

// The pane output held in a cast file: the texts of its events in order.
std::string cast_output(const fs::path& path) {
  std::string file = testsupport::read_file(path), out;
  size_t pos = file.find('\n') + 1;  // past the header
  while (pos < file.size()) {
    size_t nl = file.find('\n', pos);
    auto ev = base::json::parse(std::string_view(file).substr(pos, nl - pos), base::json::Extent::kWholeText);
    if (ev && ev->is_array() && ev->size() == 3) out += (*ev)[2].get<std::string>();
    pos = nl + 1;
  }
  return out;
}

// Seconds from the key press until `cat` has finished and tmux has read its
// output (the pane signals a wait-for channel), and, with a recorder, until
// the recorder's stop has returned.
double run_once(const std::string& socket, const fs::path& data, const fs::path& casts,
                bool record, const std::string& expected, uintmax_t* cast_size) {
  std::string command = fmt::format("read x; cat '{}'; tmux -L {} wait-for -S cat-done; sleep 600",
                                    data.string(), socket);
  if (!tmux_run(socket, {"new-session", "-d", "-s", kSession, "-x", "120", "-y", "40", command})) return -1;
  std::unique_ptr<ostrel::cast::Recorder> rec;
  if (record) {
    rec = ostrel::cast::new_session_recorder(kSession, server(socket), casts.string(),
                                             {.secrets = kSecrets});
    if (auto st = rec->start(base::Context::background()); !st) {
      fmt::print(stderr, "start: {}\n", st.error().message());
      return -1;
    }
  }
  auto t0 = Clock::now();
  tmux_run(socket, {"send-keys", "-t", ostrel::tmux::pane_target(kSession), "Enter"});
  tmux_run(socket, {"wait-for", "cat-done"});
  if (rec) {
    if (auto st = rec->stop(base::Context::background()); !st) {
      fmt::print(stderr, "stop: {}\n", st.error().message());
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (record) {
    *cast_size = fs::file_size(casts / "session.cast");
    if (cast_output(casts / "session.cast").find(expected) == std::string::npos) {
      fmt::print("  output INCOMPLETE in the cast\n");
    }
  }
  tmux_run(socket, {"kill-session", "-t", ostrel::tmux::session_target(kSession)});
  return secs;
}

class CountingSink final : public ostrel::cast::Sink {
 public:
  base::Status write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  uintmax_t bytes = 0;
};

}  // namespace

int main() {
  testsupport::TempDir dir;
  std::string socket = fmt::format("bench-cast-{}", getpid());
  std::string text = terminal_output(kTotal);
  fs::path data = dir.path() / "output.txt";
  testsupport::write_file(data, text);
  // What the pane prints: the terminal turns LF into CR LF.
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const double mb = static_cast<double>(kTotal) / (1 << 20);

  fmt::print("pane output: {:.0f} MB of coloured text lines via `cat` in a 120x40 tmux pane\n", mb);
  for (int round = 0; round < 2; round++) {
    uintmax_t cast_size = 0;
    double plain = run_once(socket, data, dir.path() / "casts", false, crlf, nullptr);
    double recorded = run_once(socket, data, dir.path() / "casts", true, crlf, &cast_size);
    if (plain < 0 || recorded < 0) return 1;
    fmt::print("round {}: tmux alone {:6.1f} MB/s ({:.3f} s); recorded {:6.1f} MB/s ({:.3f} s); "
               "cast {} bytes ({:.2f}x the output)\n",
               round + 1, mb / plain, plain, mb / recorded, recorded, cast_size,
               static_cast<double>(cast_size) / kTotal);
  }
  (void)ostrel::tmux::command(base::Context::background(), server(socket), {"kill-server"}).run();  // gone already when no session is left
  // tmux leaves its socket file behind.
  std::error_code ec;
  fs::remove(fs::path(base::env_or("TMUX_TMPDIR", "/tmp")) / fmt::format("tmux-{}", getuid()) / socket, ec);

  // The writer alone.
  CountingSink sink;
  auto w = ostrel::cast::Writer::create(sink, {});
  auto t0 = Clock::now();
  for (size_t i = 0; i < crlf.size(); i += 4096) {
    (void)(*w)->write(std::string_view(crlf).substr(i, 4096));
  }
  (void)(*w)->close();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("writer alone: {:.1f} MB/s ({:.1f} MB in 4096-byte writes, {:.3f} s, {} bytes out)\n",
             static_cast<double>(crlf.size()) / (1 << 20) / secs,
             static_cast<double>(crlf.size()) / (1 << 20), secs, sink.bytes);
  return 0;
}
