// Small file-system helpers of the workspace package, with error texts in the
// form the rest of the agent prints ("open PATH: no such file or directory").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::workspace::files {

// Writes `data` to `path`, created with `mode` or truncated. With `durable`
// the bytes are on disk (fsync) before it returns.
base::Status write_file(const std::string& path, std::string_view data, unsigned mode,
                        bool durable = false);

// Replaces `path` with `data` in one step: written durably to PATH.tmp
// (created with `mode`), then renamed over `path`; the temporary file goes
// when either fails. The rename is durable only once the folder is synced.
base::Status replace_file(const std::string& path, std::string_view data, unsigned mode);

// Makes the folder's entries (a rename into it) durable: fsync on the folder.
base::Status sync_dir(const std::string& dir);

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

}  // namespace ostrel::workspace::files
