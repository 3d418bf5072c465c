// The install marker: the file that makes a folder the app's own, and the
// list it keeps of what the install and the updates since put in that
// folder. An update may remove or rename anything on the list; anything else
// in the folder is the user's, and the update leaves the folder alone.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"

namespace ostrel::updater {

// The line after which the marker lists the folder's entries, one relative
// path ("icons/32x32.png") per line, folders included.
inline constexpr std::string_view kMarkerListLine = "[files]";

// The entries the marker in `install_dir` lists; nullopt for a marker written
// before markers kept a list (empty, or text only).
base::Result<std::optional<std::set<std::string>>> read_marker_list(const std::filesystem::path& install_dir);

// Writes the marker into `dir`: the usual text, then `entries`. Synced.
base::Status write_marker(const std::filesystem::path& dir, const std::set<std::string>& entries);

// What every install laid out before markers kept a list.
const std::set<std::string>& unlisted_install_entries();

}  // namespace ostrel::updater
