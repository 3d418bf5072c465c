// Tests of the tray menu's items and actions.
#include "lib/tray_menu.h"

#include <gtest/gtest.h>

#include "tests/desktop_support/fake_app.h"

namespace ostrel::lib {
namespace {

using testing::FakeApp;
using Log = std::vector<std::string>;

// The site handed to handle_tray_menu; "new" appends "/new" to it, as the expected navigate entry
// shows.
constexpr const char* kSite = "https://app.example.test";

TEST(TrayMenu, ItemsInOrderWithTheirTexts) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const TrayMenuItem& item : tray_menu_items()) got.emplace_back(item.id, item.label);
  std::vector<std::pair<std::string, std::string>> want = {
      {"show", "Show Lumaris"},
      {"new", "New Workspace"},
      {"reload", "Reload"},
      {"", ""},
      {"check_updates", "Check for Updates\xE2\x80\xA6"},
      {"quit", "Quit Lumaris"},
  };
  EXPECT_EQ(got, want);
}

// Each case sets the fake window's starting visibility and whether the app has one. It then
// compares the window's call log, the app's call log and the visibility afterwards. Showing always
// logs show, unminimize and focus in that order. "new" without a window logs nothing at all, and
// ids that differ only in case, or are empty, are ignored.
TEST(TrayMenu, EachItemDoesItsAction) {
  struct Case {
    const char* id;
    bool visible;
    bool has_window;
    Log window;
    Log app;
    bool visible_after;
  } cases[] = {
      {"show", false, true, {"show", "unminimize", "focus"}, {}, true},
      {"new", false, true, {"navigate https://app.example.test/new", "show", "unminimize", "focus"}, {}, true},
      {"new", false, false, {}, {}, false},
      {"reload", false, true, {"evaluate location.reload()"}, {}, false},
      {"reload", true, true, {"evaluate location.reload()"}, {}, true},
      {"check_updates", false, true, {}, {"check_for_updates"}, false},
      {"quit", true, true, {}, {"quit 0"}, true},
      {"Show", false, true, {}, {}, false},
      {"", false, true, {}, {}, false},
  };
  for (const Case& c : cases) {
    // The trace adds "without window" because "new" appears twice and the id alone would not say
    // which case failed.
    SCOPED_TRACE(std::string(c.id) + (c.has_window ? "" : " without window"));
    FakeApp app;
    app.window.visible = c.visible;
    app.has_window = c.has_window;
    handle_tray_menu(app, kSite, c.id);
    EXPECT_EQ(app.window.log, c.window);
    EXPECT_EQ(app.log, c.app);
    EXPECT_EQ(app.window.visible, c.visible_after);
  }
}

// The fake's failing list makes navigate fail, yet the full show sequence still follows it.
TEST(TrayMenu, NewWorkspaceStillShowsWhenTheNavigationFails) {
  FakeApp app;
  app.window.failing = {"navigate"};
  handle_tray_menu(app, kSite, "new");
  EXPECT_EQ(app.window.log, (Log{"navigate https://app.example.test/new", "show", "unminimize", "focus"}));
}

// Two releases in a row on one app. The first finds the window visible and hides it; the second
// finds it hidden and runs the show sequence.
TEST(TrayIcon, LeftReleaseTogglesTheWindow) {
  FakeApp app;
  app.window.visible = true;
  TrayEvent left_up{TrayEvent::Kind::kClick, TrayEvent::Button::kLeft, TrayEvent::State::kUp};
  handle_tray_icon(app, left_up);
  EXPECT_EQ(app.window.log, (Log{"is_visible", "hide"}));
  app.window.log.clear();
  handle_tray_icon(app, left_up);
  EXPECT_EQ(app.window.log, (Log{"is_visible", "show", "unminimize", "focus"}));
  EXPECT_TRUE(app.window.visible);
}

// Covers a left press, releases of the other buttons, a double click, and pointer enter, move and
// leave. For none of them may the window be touched, not even queried.
TEST(TrayIcon, OtherEventsAreIgnored) {
  using K = TrayEvent::Kind;
  using B = TrayEvent::Button;
  using S = TrayEvent::State;
  // Rows that give only a kind leave button and state at their kNone defaults.
  TrayEvent ignored[] = {
      {K::kClick, B::kLeft, S::kDown},   {K::kClick, B::kRight, S::kUp}, {K::kClick, B::kMiddle, S::kUp},
      {K::kDoubleClick, B::kLeft, S::kUp}, {K::kEnter}, {K::kMove}, {K::kLeave},
  };
  for (const TrayEvent& e : ignored) {
    FakeApp app;
    handle_tray_icon(app, e);
    EXPECT_TRUE(app.window.log.empty()) << static_cast<int>(e.kind) << " " << static_cast<int>(e.button);
  }
}

// A failing visibility query on a visible window still counts as hidden, so the window is shown.
// With no window at all, nothing is called.
TEST(TrayIcon, AFailedVisibilityQueryShowsTheWindowAndNoWindowDoesNothing) {
  TrayEvent left_up{TrayEvent::Kind::kClick, TrayEvent::Button::kLeft, TrayEvent::State::kUp};
  FakeApp failing;
  failing.window.visible = true;
  failing.window.failing = {"is_visible"};
  handle_tray_icon(failing, left_up);
  EXPECT_EQ(failing.window.log, (Log{"is_visible", "show", "unminimize", "focus"}));

  FakeApp windowless;
  windowless.has_window = false;
  handle_tray_icon(windowless, left_up);
  EXPECT_TRUE(windowless.window.log.empty());
}

}  // namespace
}  // namespace ostrel::lib
