// The tray icon's menu and what its items and clicks do, apart from the
// toolkit that shows them (shell/tray.cpp).
#pragma once

#include <span>
#include <string_view>

#include "lib/app_control.h"

namespace ostrel::lib {

inline constexpr std::string_view kTrayId = "tray";
inline constexpr std::string_view kTrayTooltip = "Lumaris";

struct TrayMenuItem {
  std::string_view id;     // empty for the separator
  std::string_view label;
};

// The menu's entries from top to bottom; every item is enabled and has no
// keyboard shortcut.
std::span<const TrayMenuItem> tray_menu_items();

// Main thread. The item `id` was chosen; unknown ids are ignored.
void handle_tray_menu(AppControl& app, std::string_view site, std::string_view id);

struct TrayEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  enum class Button { kNone, kLeft, kMiddle, kRight };
  enum class State { kNone, kDown, kUp };
  Kind kind;
  Button button = Button::kNone;
  State state = State::kNone;
};

// Main thread. The release that ends a left click hides the visible window
// and brings a hidden one to the front; every other event is ignored.
void handle_tray_icon(AppControl& app, const TrayEvent& event);

}  // namespace ostrel::lib
