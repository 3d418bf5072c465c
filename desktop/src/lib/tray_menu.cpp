// The tray menu's items and the handlers of the menu and the icon.
#include "lib/tray_menu.h"

#include <array>
#include <string>

#include "lib/callbacks.h"

namespace ostrel::lib {
namespace {

// These are the ids the shell passes back when an item is chosen. handle_tray_menu compares
// against the same constants, so an id and its branch must change together.
constexpr std::string_view kShow = "show";
constexpr std::string_view kNew = "new";
constexpr std::string_view kReload = "reload";
constexpr std::string_view kCheckUpdates = "check_updates";
constexpr std::string_view kQuit = "quit";

// The entry with an empty id and label is the separator; no branch of handle_tray_menu matches it.
constexpr std::array kItems = {
    TrayMenuItem{kShow, "Show Lumaris"},
    TrayMenuItem{kNew, "New Workspace"},
    TrayMenuItem{kReload, "Reload"},
    TrayMenuItem{"", ""},
    TrayMenuItem{kCheckUpdates, "Check for Updates\u2026"},
    TrayMenuItem{kQuit, "Quit Lumaris"},
};

constexpr std::string_view kReloadScript = "location.reload()";
constexpr std::string_view kNewPath = "/new";

}  // namespace

std::span<const TrayMenuItem> tray_menu_items() { return kItems; }

// Ids must match exactly, so "Show" or "" do nothing. The results of navigate and evaluate are
// discarded: "new" shows the window even when its navigation fails, and "reload" leaves visibility
// alone.
void handle_tray_menu(AppControl& app, std::string_view site, std::string_view id) {
  if (id == kShow) {
    show_main(app);
  } else if (id == kNew) {
    if (WindowControl* window = app.main_window()) {
      (void)window->navigate(std::string(site) + std::string(kNewPath));
    }
    show_main(app);
  } else if (id == kReload) {
    if (WindowControl* window = app.main_window()) (void)window->evaluate(std::string(kReloadScript));
  } else if (id == kCheckUpdates) {
    app.check_for_updates();
  } else if (id == kQuit) {
    app.quit(0);
  }
}

// Only the release of a left click counts, and a missing main window ignores it. A failed
// visibility query does not hold a true value, so it is treated as hidden and the window is shown.
void handle_tray_icon(AppControl& app, const TrayEvent& event) {
  if (event.kind != TrayEvent::Kind::kClick || event.button != TrayEvent::Button::kLeft ||
      event.state != TrayEvent::State::kUp) {
    return;
  }
  WindowControl* window = app.main_window();
  if (!window) return;
  auto visible = window->is_visible();
  if (visible && *visible) {
    (void)window->hide();
  } else {
    show_main(app);
  }
}

}  // namespace ostrel::lib
