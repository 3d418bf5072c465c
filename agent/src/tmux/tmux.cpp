// tmux settings, exact targets, format escaping and prepared tmux runs.
#include "tmux/tmux.h"

#include <stdlib.h>


namespace ostrel::tmux {

namespace {

constexpr const char* kSocketVariable = "OSTREL_TMUX_SOCKET";
constexpr const char* kConfigVariable = "OSTREL_TMUX_CONFIG";
constexpr const char* kProgram = "tmux";

// An unset variable and one set to "" both give "", which args() treats as not given.
std::string variable(const char* name) {
  const char* v = getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Settings environment_settings() { return Settings{variable(kSocketVariable), variable(kConfigVariable)}; }

std::vector<std::string> args(const Settings& s, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  // Four more slots cover at most the "-L" and "-f" pairs.
  out.reserve(words.size() + 4);
  if (!s.socket.empty()) {
    out.push_back("-L");
    out.push_back(s.socket);
  }
  if (!s.config.empty()) {
    out.push_back("-f");
    out.push_back(s.config);
  }
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

std::string session_target(std::string_view name) {
  std::string t = "=";
  t += name;
  return t;
}

// For "ws-a", this gives "=ws-a:".
std::string pane_target(std::string_view name) {
  std::string t = session_target(name);
  t += ':';
  return t;
}

// Each "#" is doubled and every other byte is copied unchanged: "#{pane_id}" becomes
// "##{pane_id}". The reserve is only a lower bound.
std::string escape_format(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '#') out += '#';
  }
  return out;
}

Prepared command(const base::ContextPtr& ctx, const Settings& s,
                 const std::vector<std::string>& words) {
  Prepared p;
  p.ctx = ctx;
  // Looked up on our PATH now, so a caller-given environment without PATH
  // still runs the same program.
  auto found = base::look_path(kProgram);
  p.cmd.argv.push_back(found ? *found : std::string(kProgram));
  // The settings' flags come right after the program and before the words, where tmux reads its
  // global options.
  auto a = args(s, words);
  p.cmd.argv.insert(p.cmd.argv.end(), a.begin(), a.end());
  return p;
}

}  // namespace ostrel::tmux
