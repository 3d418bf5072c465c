// A stand-in for the coding-agent program, put first on PATH as `claude` by
// tests. It behaves just enough like the real terminal program for the agent:
// it shows its input prompt "❯" at the top of a box opened by a rule "───"
// (optionally after a folder-trust question drawn as the real one draws it,
// "No, exit" selected, and a delay),
// takes typed and bracketed-paste input in raw mode, and for every submitted
// message appends a "user" and an "assistant" record to its transcript under
// $HOME/.claude/projects/<slug of its working folder>/<session id>.jsonl.
//
// Switches (environment, or lines "key=value" in $HOME/.fake-claude-mode,
// re-read before each message so a test can flip them on a running session):
//   FAKE_CLAUDE_TRUST=1            / trust=1            ask the trust question first
//   FAKE_CLAUDE_PROMPT_DELAY_MS=N  / prompt_delay_ms=N  draw the prompt N ms late
//   FAKE_CLAUDE_SILENT=1           / silent=1           write no transcript
//   FAKE_CLAUDE_RECORD_DIR=DIR     / record_dir=DIR     write argv.json (the whole
//       argv, program name first) and env.json (our environment as "KEY=VALUE")
//
// Like the real program it notes the conversation it is on in
// $HOME/.claude/sessions/<pid>.json ("pid", "sessionId", "cwd") while it runs.
// The message "/clear" goes on in a new conversation (a new transcript file,
// opened with the command's own "user" record); "/exit" ends the program.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kVersion = "2.0.0 (Claude Code stand-in)";
constexpr const char* kModel = "claude-stand-in";
constexpr const char* kPrompt = "\xe2\x9d\xaf ";  // "❯ "
// The rule that opens the input box, above the prompt.
constexpr const char* kRule =
    "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
    "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80";
constexpr const char* kModeFile = ".fake-claude-mode";

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The project folder name: one character per UTF-16 unit of the path, kept
// when ASCII alphanumeric, else "-"; past 200 units, the first 200 characters,
// "-" and the base-36 absolute value of a 31-multiplier hash over the units.
std::string slug(std::string_view path) {
  std::vector<uint16_t> units;
  while (!path.empty()) {
    auto [cp, len] = base::utf8_decode(path);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    path.remove_prefix(len);
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  std::string out;
  uint32_t h = 0;  // wraps like a signed 32-bit value
  for (uint16_t u : units) {
    bool keep = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    out += keep ? static_cast<char>(u) : '-';
    h = h * 31u + u;
  }
  if (units.size() <= 200) return out;
  int64_t v = static_cast<int32_t>(h);
  if (v < 0) v = -v;
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v > 0);
  return out.substr(0, 200) + "-" + digits;
}

std::string new_uuid() {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
  uint8_t b[16];
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char s[37];
  snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return s;
}

std::string timestamp() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
}

struct Mode {
  bool trust = false;
  bool silent = false;
  int prompt_delay_ms = 0;
  std::string record_dir;
};

std::string home() {
  const char* h = getenv("HOME");
  return h ? h : "";
}

Mode read_mode() {
  Mode m;
  auto env = [](const char* k) -> std::string {
    const char* v = getenv(k);
    return v ? v : "";
  };
  m.trust = env("FAKE_CLAUDE_TRUST") == "1";
  m.silent = env("FAKE_CLAUDE_SILENT") == "1";
  m.prompt_delay_ms = atoi(env("FAKE_CLAUDE_PROMPT_DELAY_MS").c_str());
  m.record_dir = env("FAKE_CLAUDE_RECORD_DIR");
  std::ifstream in(home() + "/" + kModeFile);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "trust") m.trust = v == "1";
    else if (k == "silent") m.silent = v == "1";
    else if (k == "prompt_delay_ms") m.prompt_delay_ms = atoi(v.c_str());
    else if (k == "record_dir") m.record_dir = v;
  }
  return m;
}

void record_invocation(const std::string& dir, int argc, char** argv) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  Json args = Json::array();
  for (int i = 0; i < argc; i++) args.push_back(argv[i]);
  Json env = Json::array();
  for (char** e = environ; *e; e++) env.push_back(*e);
  std::ofstream(dir + "/argv.json") << dump(args) << "\n";
  std::ofstream(dir + "/env.json") << dump(env) << "\n";
}

void out(std::string_view s);

// The terminal is raw: a line break needs its carriage return.
std::string crlf(std::string_view s) {
  std::string r;
  for (char c : s) {
    if (c == '\n') r += '\r';
    r += c;
  }
  return r;
}

void out(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

struct termios saved_termios;
bool raw_mode = false;

void restore_terminal() {
  if (raw_mode) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
  out("\x1b[?2004l");
}

void enter_raw_mode() {
  if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;  // not a terminal: plain pipe input
  struct termios t = saved_termios;
  cfmakeraw(&t);
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0) {
    raw_mode = true;
    atexit(restore_terminal);
  }
}

// The newest .jsonl file of the folder (its id), or nothing.
std::optional<std::string> newest_session(const fs::path& dir) {
  std::error_code ec;
  std::optional<std::string> best;
  fs::file_time_type best_time;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    auto t = e.last_write_time(ec);
    if (ec) continue;
    if (!best || t > best_time) {
      best = e.path().stem().string();
      best_time = t;
    }
  }
  return best;
}

// The uuid of the last record of a transcript, so appended records chain on.
Json last_uuid(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  Json last = nullptr;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("uuid")) last = j["uuid"];
  }
  return last;
}

class Transcript {
 public:
  Transcript(fs::path file, std::string session, std::string cwd)
      : file_(std::move(file)), session_(std::move(session)), cwd_(std::move(cwd)) {}

  // The record of a command typed at the prompt, which asks no reply.
  void add_command(const std::string& command) {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    Json user = record("user", last_uuid(file_));
    user["message"] = Json{{"role", "user"},
                           {"content", "<command-name>" + command + "</command-name>"}};
    std::ofstream(file_, std::ios::app | std::ios::binary) << dump(user) << "\n";
  }

  void add_turn(const std::string& text) {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    Json parent = last_uuid(file_);
    Json user = record("user", parent);
    user["message"] = Json{{"role", "user"}, {"content", text}};
    Json assistant = record("assistant", user["uuid"]);
    assistant["message"] = Json{
        {"role", "assistant"},
        {"model", kModel},
        {"content", Json::array({Json{{"type", "text"}, {"text", "echo: " + text}}})},
        {"usage",
         Json{{"input_tokens", static_cast<int>(text.size())},
              {"output_tokens", static_cast<int>(text.size()) + 6},
              {"cache_creation_input_tokens", 0},
              {"cache_read_input_tokens", 0}}}};
    std::ofstream f(file_, std::ios::app | std::ios::binary);
    f << dump(user) << "\n" << dump(assistant) << "\n";
  }

 private:
  Json record(const char* type, const Json& parent) const {
    return Json{{"parentUuid", parent}, {"type", type},         {"uuid", new_uuid()},
                {"timestamp", timestamp()}, {"sessionId", session_}, {"cwd", cwd_}};
  }

  fs::path file_;
  std::string session_;
  std::string cwd_;
};

// $HOME/.claude/sessions/<pid>.json while we run.
class SessionNote {
 public:
  explicit SessionNote(std::string cwd)
      : file_(fs::path(home()) / ".claude" / "sessions" / (std::to_string(getpid()) + ".json")),
        cwd_(std::move(cwd)) {}
  ~SessionNote() {
    std::error_code ec;
    fs::remove(file_, ec);
  }

  void set(const std::string& session) {
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    fs::path tmp = file_;
    tmp += ".tmp";
    std::ofstream(tmp) << dump(Json{{"pid", getpid()}, {"sessionId", session}, {"cwd", cwd_}}) << "\n";
    fs::rename(tmp, file_, ec);
  }

 private:
  fs::path file_;
  std::string cwd_;
};

// Reads the terminal byte by byte, keeping bracketed pastes together: a line
// break inside a paste is part of the message; one outside submits it.
class Input {
 public:
  enum class Key { kChar, kSubmit, kBackspace, kUp, kDown, kQuit, kEnd };

  Key next(std::string* text) {
    while (true) {
      int c = get();
      if (c < 0) return Key::kEnd;
      if (c == 0x1b) {
        std::string seq = escape();
        if (seq == "[200~") {
          paste(text);
          return Key::kChar;
        }
        if (seq == "[A") return Key::kUp;
        if (seq == "[B") return Key::kDown;
        continue;  // other keys do nothing here
      }
      if (c == '\r' || c == '\n') return Key::kSubmit;
      if (c == 0x7f || c == 0x08) return Key::kBackspace;
      if (c == 0x03 || c == 0x04) return Key::kQuit;
      if (c < 0x20) continue;
      *text = std::string(1, static_cast<char>(c));
      return Key::kChar;
    }
  }

 private:
  int get() {
    unsigned char b;
    while (true) {
      ssize_t n = read(STDIN_FILENO, &b, 1);
      if (n == 1) return b;
      if (n < 0 && errno == EINTR) continue;
      return -1;
    }
  }

  // The rest of a CSI sequence after ESC: "[" parameters and a final byte.
  std::string escape() {
    std::string seq;
    int c = get();
    if (c != '[') return seq;
    seq += '[';
    while ((c = get()) >= 0) {
      seq += static_cast<char>(c);
      if (c >= 0x40 && c <= 0x7e) break;
    }
    return seq;
  }

  void paste(std::string* text) {
    static const std::string kEnd = "\x1b[201~";
    std::string body;
    int c;
    while ((c = get()) >= 0) {
      body += static_cast<char>(c);
      if (body.size() >= kEnd.size() && body.compare(body.size() - kEnd.size(), kEnd.size(), kEnd) == 0) {
        body.resize(body.size() - kEnd.size());
        break;
      }
    }
    for (char& ch : body) {
      if (ch == '\r') ch = '\n';
    }
    *text = body;
  }
};

void erase_last_char(std::string& line) {
  size_t i = line.size();
  while (i > 0 && (static_cast<unsigned char>(line[i - 1]) & 0xC0) == 0x80) i--;
  if (i > 0) i--;
  line.resize(i);
}

// Shows the trust question as the real program does, "No, exit" selected
// first; the arrows move the selection and Enter confirms it.
bool ask_trust(Input& in, const std::string& cwd) {
  bool yes = false;
  auto draw = [&] {
    out("\x1b[2J\x1b[H");
    out(" Accessing workspace:\r\n\r\n " + cwd +
        "\r\n\r\n Quick safety check: Is this a project you created or one you trust?\r\n\r\n");
    out(std::string(yes ? "   " : " ") + (yes ? "" : kPrompt) + "No, exit\r\n");
    out(std::string(yes ? " " : "   ") + (yes ? kPrompt : "") + "Yes, I trust this folder\r\n");
    out("\r\n enter to confirm \xc2\xb7 esc to cancel\r\n");
  };
  draw();
  std::string text;
  while (true) {
    switch (in.next(&text)) {
      case Input::Key::kSubmit:
        return yes;
      case Input::Key::kUp:
      case Input::Key::kDown:
        yes = !yes;
        draw();
        break;
      case Input::Key::kEnd:
      case Input::Key::kQuit:
        return false;
      default:
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = read_mode();
  record_invocation(mode.record_dir, argc, argv);

  std::string session_id, resume_id;
  bool cont = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--version") {
      printf("%s\n", kVersion);
      return 0;
    }
    if (a == "--session-id" && i + 1 < argc) session_id = argv[++i];
    else if (a == "--resume" && i + 1 < argc) resume_id = argv[++i];
    else if (a == "--continue") cont = true;
    else if ((a == "--permission-mode" || a == "--append-system-prompt") && i + 1 < argc) i++;
    // anything else is ignored
  }

  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  fs::path project = fs::path(home()) / ".claude" / "projects" / slug(cwd);
  std::string id = !resume_id.empty() ? resume_id : session_id;
  if (id.empty() && cont) id = newest_session(project).value_or("");
  if (id.empty()) id = new_uuid();
  Transcript transcript(project / (id + ".jsonl"), id, cwd);
  SessionNote note(cwd);
  note.set(id);

  enter_raw_mode();
  out("\x1b[?2004h");  // ask for bracketed paste, so tmux's paste-buffer -p brackets
  Input in;
  if (mode.trust && !ask_trust(in, cwd)) return 1;
  if (mode.prompt_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(mode.prompt_delay_ms));
  }
  out("\x1b[2J\x1b[H* Claude Code stand-in\r\n\r\n");
  out(std::string(kRule) + "\r\n" + kPrompt);

  std::string line, text;
  while (true) {
    switch (in.next(&text)) {
      case Input::Key::kChar: {
        line += text;
        out(crlf(text));
        break;
      }
      case Input::Key::kUp:
      case Input::Key::kDown:
        break;
      case Input::Key::kBackspace:
        if (!line.empty()) {
          erase_last_char(line);
          out("\b \b");
        }
        break;
      case Input::Key::kSubmit: {
        if (line.empty()) break;  // a bare Enter sends nothing
        std::string message;
        message.swap(line);
        out("\r\n");
        if (message == "/exit") return 0;
        if (message == "/clear") {
          id = new_uuid();
          transcript = Transcript(project / (id + ".jsonl"), id, cwd);
          transcript.add_command(message);
          note.set(id);
        } else if (!read_mode().silent) {
          transcript.add_turn(message);
          out(crlf("\xe2\x8f\xba echo: " + message + "\n"));
        }
        out("\r\n");
        out(std::string(kRule) + "\r\n" + kPrompt);
        break;
      }
      case Input::Key::kQuit:
      case Input::Key::kEnd:
        return 0;
    }
  }
}
