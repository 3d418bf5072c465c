// Small file-system helpers of the workspace package, with error texts in the
// form the rest of the agent prints ("open PATH: no such file or directory").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::workspace::files {

// "op path: reason" for the errno value `err` (reason in lower case).
base::Error path_error(std::string_view op, std::string_view path, int err);

// Creates `path` and any missing parents with `mode` (before the umask);
// existing folders are left as they are.
base::Status mkdir_all(const std::string& path, unsigned mode);

// Writes `data` to `path`, created with `mode` or truncated.
base::Status write_file(const std::string& path, std::string_view data, unsigned mode);

// The whole file, or an error.
base::Result<std::string> read_file(const std::string& path);

struct DirEntry {
  std::string name;
  bool folder = false;  // the entry itself, a link to a folder is not one
};
// The folder's entries in name order ("." and ".." left out); nullopt when it
// cannot be listed.
std::optional<std::vector<DirEntry>> list_dir(const std::string& dir);

// `a` + "/" + `b`, without doubling a "/" at the seam.
std::string join(std::string_view a, std::string_view b);

// The last element of a path, trailing "/" ignored ("/" for "/", "." for "").
std::string base_name(std::string_view path);

// White space trimmed at both ends (ASCII white space, as git output needs).
std::string_view trim(std::string_view s);

}  // namespace ostrel::workspace::files
