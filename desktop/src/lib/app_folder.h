// The folder the app was started from: the one holding the running
// executable, which an install makes the app's own. Read once, before an
// update can swap the folder: afterwards /proc/self/exe names the old tree,
// which the update removes.
#pragma once

#include <filesystem>
#include <string_view>

namespace ostrel::lib {

// The file that marks an install folder as the app's own; an update replaces
// only a folder that carries it.
inline constexpr std::string_view kInstallMarker = ".lumaris-install";

// The running executable's folder as it was at the first call (empty when
// /proc/self/exe could not be read). Call it at start.
const std::filesystem::path& app_folder();

}  // namespace ostrel::lib
