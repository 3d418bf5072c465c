// Finding the sign-in tool: install places, PATH, then the login shell.
#include "claude_login/tool.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace ostrel::claude_login {
namespace {

constexpr const char* kToolName = "claude";
constexpr const char* kHomeCandidates[] = {".claude/local/claude", ".local/bin/claude",
                                           ".bun/bin/claude"};
constexpr const char* kDefaultShell = "/bin/zsh";

bool is_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> ask_login_shell(const ToolSearch& search) {
  base::Command cmd;
  cmd.argv = {search.shell, "-lic", "command -v claude"};
  auto ctx = base::Context::with_timeout(base::Context::background(), search.shell_limit);
  auto r = base::run(ctx, cmd);
  // The exit status does not matter (start-up files may fail); the context's
  // end does: a killed shell's partial output is not trusted.
  if (ctx->done()) return std::nullopt;
  auto answer = std::string(base::trim_ascii_space(base::utf8_sanitize(r.out)));
  if (!is_file(answer)) return std::nullopt;
  return answer;
}

}  // namespace

ToolSearch tool_search_from_env() {
  ToolSearch s;
  if (const char* home = std::getenv("HOME")) s.home = home;
  s.fixed_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  if (const char* path = std::getenv("PATH")) s.path = path;
  const char* shell = std::getenv("SHELL");
  s.shell = shell != nullptr && base::utf8_valid(shell) ? shell : kDefaultShell;
  return s;
}

std::optional<std::string> find_claude(const ToolSearch& search) {
  if (search.home) {
    for (const char* rel : kHomeCandidates) {
      std::string p = *search.home + "/" + rel;
      if (is_file(p)) return p;
    }
  }
  for (const auto& dir : search.fixed_dirs) {
    std::string p = dir + "/" + kToolName;
    if (is_file(p)) return p;
  }
  size_t start = 0;
  while (!search.path.empty() && start <= search.path.size()) {
    size_t end = search.path.find(':', start);
    if (end == std::string::npos) end = search.path.size();
    std::string dir = search.path.substr(start, end - start);
    // An empty entry means the working folder, as for any PATH search.
    std::string p = (dir.empty() ? std::string(".") : dir) + "/" + kToolName;
    if (is_file(p)) return p;
    start = end + 1;
  }
  return ask_login_shell(search);
}

std::optional<std::string> claude_binary() { return find_claude(tool_search_from_env()); }

}  // namespace ostrel::claude_login
