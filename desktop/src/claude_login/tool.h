// Where the sign-in tool `claude` is installed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::claude_login {

// How the lookup searches; from the environment by tool_search_from_env().
struct ToolSearch {
  std::optional<std::string> home;      // HOME, when set
  std::vector<std::string> fixed_dirs;  // system folders searched after the home ones
  std::string path;                     // this process's own PATH
  std::string shell;                    // the login shell asked last
  // The login shell may run slow start-up files; past this it is killed and
  // gives nothing, so a sign-in start never hangs on it.
  std::chrono::milliseconds shell_limit{5000};
};

ToolSearch tool_search_from_env();

// The first candidate that is a file (symbolic links followed, the execute
// bit not looked at): the home folder's install places, the fixed folders,
// each folder of `path`, then what `shell -lic "command -v claude"` prints.
std::optional<std::string> find_claude(const ToolSearch& search);

// find_claude(tool_search_from_env()).
std::optional<std::string> claude_binary();

// How the sign-in finds the tool; claude_binary unless the app wires another.
using ToolLookup = std::function<std::optional<std::string>()>;

}  // namespace ostrel::claude_login
