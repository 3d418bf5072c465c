// The session PATH: the login shell's search path plus fixed folders, taken
// once per run, and the lookup of a tool on it. The agent and git runs get it
// in place of the desktop app's own PATH.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ostrel::local_ostrel {

inline constexpr char kPathMarker[] = "__LUMARIS_PATH__";
inline constexpr std::chrono::seconds kLoginShellDeadline{5};

// PATH as the user's login shell ($SHELL, else /bin/zsh, run with "-lic")
// sets it, or nullopt when the shell cannot be started, fails to print both
// markers, or has not exited within kLoginShellDeadline (it is then killed).
// The output is read while the shell runs, and reading stops at the deadline
// even when a background child of the shell keeps the pipe open.
std::optional<std::string> login_shell_path();

// The text between the first marker and the next one, or nullopt.
std::optional<std::string> text_between_markers(const std::string& output);

// Builds the session PATH from the shell's PATH (nullopt: none) and the home
// folder: non-empty shell entries in order, duplicates kept, then each fixed
// folder that is not yet an entry.
std::string compose_session_path(const std::optional<std::string>& shell_path,
                                 const std::string& home);

// The session PATH of this process: computed by the first caller (others
// wait for it), then the same text for the rest of the run.
const std::string& session_path();

// The first regular file (symlinks followed) called `name` in a folder of the
// session PATH; execute permission is not looked at.
std::optional<std::string> which(const std::string& name);
// The same over a given search path.
std::optional<std::string> which_in(const std::string& search_path, const std::string& name);

}  // namespace ostrel::local_ostrel
