// Folders on this machine and the machine's status, as the page sees them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel::local_ostrel {

// One folder: the repository's top folder when it lies in a repository with
// a commit, else the folder as given.
struct LocalFolder {
  std::string path;
  std::string name;
  bool git = false;
  std::optional<std::string> branch;  // null when not git, detached or unknown

  base::json::Value to_json() const;
};

struct LocalStatus {
  std::string device_id;
  std::string root;
  bool agent_bundled = false;
  std::optional<std::string> git;
  std::optional<std::string> tmux;
  std::optional<std::string> claude;

  base::json::Value to_json() const;
};

// git -C `folder` ARGS... with the session PATH, no prompt and empty input:
// its trimmed standard output when it succeeds, else nullopt.
std::optional<std::string> git_output(const std::string& folder, const std::vector<std::string>& args);

// The last component of `path` (a trailing "/" or "." ignored); the whole
// path when there is none (the root, a path ending in "..").
std::string last_component(const std::string& path);

// Describes a folder, or "folder-missing" when `path` is no existing folder.
std::expected<LocalFolder, std::string> inspect_folder(const std::string& path);

}  // namespace ostrel::local_ostrel
