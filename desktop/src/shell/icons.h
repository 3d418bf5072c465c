// The app's icons: the windows' default icon, which the tray shows too.
#pragma once

#include <filesystem>

namespace ostrel::lib::gtk {

// The folder "icons" beside the running program.
std::filesystem::path icon_folder();

// Main thread, before any window is built. Sets the PNG icons found in
// `folder` as every window's default; a file that is missing or unreadable
// is left out, and with none the windows keep the theme's icon.
void set_default_icons(const std::filesystem::path& folder);

}  // namespace ostrel::lib::gtk
