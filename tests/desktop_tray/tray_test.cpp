// The GTK tray and window handle under Xvfb: the menu as GTK holds it, its
// items and the icon's clicks reaching the handlers, and the window
// operations on a real window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/desktop_support/fake_app.h"
#include "shell/tray.h"

namespace ostrel::lib::gtk {
namespace {

using testing::FakeApp;
using Log = std::vector<std::string>;

constexpr const char* kSite = "https://app.example.test";

// Runs the main loop until `cond` holds or about ten seconds have passed.
bool iterate_until(const std::function<bool()>& cond) {
  // Runs at most 1000 rounds, each draining every pending GTK event and sleeping 10 ms only while
  // `cond` is still false, so 1000 × 10 ms gives the ten seconds.
  for (int i = 0; i < 1000 && !cond(); i++) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (!cond()) g_usleep(10000);
  }
  // Checked once more, so a condition met during the last round still counts.
  return cond();
}

// Copies the menu's children in their display order; only the list is freed, since the widgets
// stay owned by the menu.
std::vector<GtkWidget*> menu_entries(const Tray& tray) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray.menu()));
  for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return out;
}

// Builds a bare event with only its button set and emits the icon's press or release signal
// directly, without a pointer; any type other than a release, GDK_2BUTTON_PRESS included, goes to
// "button-press-event".
gboolean send_button(GtkStatusIcon* icon, GdkEventType type, guint button) {
  GdkEvent* event = gdk_event_new(type);
  event->button.button = button;
  gboolean handled = FALSE;
  const char* signal = type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event";
  // `handled` is the handlers' return value: TRUE means one of them took the event.
  g_signal_emit_by_name(icon, signal, &event->button, &handled);
  gdk_event_free(event);
  return handled;
}

TEST(GtkTray, MenuHoldsTheItemsInOrderAndTheIconItsTooltip) {
  FakeApp app;
  Tray tray(app, kSite);
  Log labels;
  // Separators carry no label, so they are written as "-", which lets the order be compared in one
  // list.
  for (GtkWidget* entry : menu_entries(tray)) {
    labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(entry) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(entry)));
    EXPECT_TRUE(gtk_widget_get_sensitive(entry));
  }
  EXPECT_EQ(labels, (Log{"Show Lumaris", "New Workspace", "Reload", "-", "Check for Updates\xE2\x80\xA6", "Quit Lumaris"}));
  // The status-icon tooltip call is deprecated; the macros keep that warning out of the build, and
  // the returned string is the caller's to free.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gchar* tooltip = gtk_status_icon_get_tooltip_text(tray.icon());
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_STREQ(tooltip, "Lumaris");
  g_free(tooltip);
}

TEST(GtkTray, ItemsReachTheMenuHandler) {
  FakeApp app;
  Tray tray(app, kSite);
  auto entries = menu_entries(tray);
  // Indexes follow the order checked in the first test: 3 is the separator, 4 is "Check for
  // Updates…" and 5 is "Quit Lumaris".
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[1]));  // New Workspace
  EXPECT_EQ(app.window.log, (Log{"navigate https://app.example.test/new", "show", "unminimize", "focus"}));
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[4]));
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[5]));
  EXPECT_EQ(app.log, (Log{"check_for_updates", "quit 0"}));
}

TEST(GtkTray, LeftClickTogglesAndOtherButtonsDoNot) {
  FakeApp app;
  // Starting visible makes the first left release hide the window.
  app.window.visible = true;
  Tray tray(app, kSite);
  // The press is taken (no activation of its own) but changes nothing.
  EXPECT_TRUE(send_button(tray.icon(), GDK_BUTTON_PRESS, 1));
  EXPECT_TRUE(app.window.log.empty());
  send_button(tray.icon(), GDK_BUTTON_RELEASE, 1);
  EXPECT_EQ(app.window.log, (Log{"is_visible", "hide"}));
  app.window.log.clear();
  // A right-button release and a left double-click press must both leave the window untouched.
  send_button(tray.icon(), GDK_BUTTON_RELEASE, 3);
  send_button(tray.icon(), GDK_2BUTTON_PRESS, 1);
  EXPECT_TRUE(app.window.log.empty());
  // The window is now hidden, so this left release shows, unminimizes and focuses it.
  send_button(tray.icon(), GDK_BUTTON_RELEASE, 1);
  EXPECT_EQ(app.window.log, (Log{"is_visible", "show", "unminimize", "focus"}));
}

TEST(GtkAppControl, WindowOperationsAndJobsFromOtherThreads) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkWindowControl control(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view));
  GtkAppControl app({});
  // Without a display-free main window yet, the control answers null until set_main_window.
  EXPECT_EQ(app.main_window(), nullptr);
  app.set_main_window(&control);

  ASSERT_TRUE(control.show().has_value());
  EXPECT_EQ(control.is_visible().value(), true);
  ASSERT_TRUE(control.hide().has_value());
  EXPECT_EQ(control.is_visible().value(), false);

  // Navigation completes asynchronously, so the loop runs until the web view reports the new URI.
  ASSERT_TRUE(control.navigate("about:blank#x").has_value());
  EXPECT_TRUE(iterate_until([&] {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    return uri && std::string(uri) == "about:blank#x";
  }));

  // A job posted from another thread runs on this one, inside the loop.
  std::thread::id ran_on;
  std::jthread poster([&] { app.run_on_main([&] { ran_on = std::this_thread::get_id(); }); });
  // Joining first guarantees the job is already posted; it can only run once the main loop
  // iterates below.
  poster.join();
  EXPECT_TRUE(iterate_until([&] { return ran_on == std::this_thread::get_id(); }));
  // Destroying the toplevel also destroys the web view it contains.
  gtk_widget_destroy(window);
}

// The entry that makes the system start the app for "ostrel:" links.
TEST(DesktopEntry, HandsOstrelLinksToTheProgramAsItsArgument) {
  GKeyFile* entry = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(entry, DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr));
  auto value = [&](const char* key) {
    gchar* v = g_key_file_get_string(entry, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
    std::string out = v ? v : "(unset)";
    g_free(v);
    return out;
  };
  EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_TYPE), "Application");
  EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_NAME), "Lumaris");
  // One URL per start, passed as the program's only argument.
  EXPECT_EQ(value(G_KEY_FILE_DESKTOP_KEY_EXEC), "ostrel-desktop %u");
  gsize n = 0;
  gchar** types = g_key_file_get_string_list(entry, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, &n, nullptr);
  // Asserted before reading `types[0]`, so an empty list stops the test instead of being indexed.
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(types[0], "x-scheme-handler/ostrel");
  g_strfreev(types);
  g_key_file_free(entry);
}

}  // namespace
}  // namespace ostrel::lib::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtest flags are removed from argv first, then GTK's; without a display the run exits with 1
  // rather than running no tests.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
