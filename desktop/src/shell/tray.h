// The tray icon "tray" with its menu, and the GTK side of the app handle the
// tray and the sign-in callbacks work through.
//
// The icon is a GtkStatusIcon: it reports which button was pressed and
// released and carries a tooltip, so a left click can toggle the window
// while the menu stays on the right button. A StatusNotifier indicator
// (libayatana-appindicator) cannot: the panel opens the menu on every left
// click and offers no tooltip.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/app_control.h"

namespace ostrel::lib::gtk {

// The window "main" as a WindowControl. Main thread only; the window and
// the view must outlive it.
class GtkWindowControl : public WindowControl {
 public:
  GtkWindowControl(GtkWindow* window, WebKitWebView* view) : window_(window), view_(view) {}
  base::Status show() override;
  base::Status hide() override;
  base::Status unminimize() override;
  base::Status focus() override;
  base::Result<bool> is_visible() override;
  base::Status navigate(const std::string& url) override;
  base::Status evaluate(const std::string& script) override;

 private:
  GtkWindow* const window_;
  WebKitWebView* const view_;
};

// The app handle on GTK's default main loop.
class GtkAppControl : public AppControl {
 public:
  // `check_for_updates` starts the interactive check on a worker and returns.
  explicit GtkAppControl(std::function<void()> check_for_updates)
      : check_for_updates_(std::move(check_for_updates)) {}

  // Main thread. The window "main" once it is built (nullptr before).
  void set_main_window(WindowControl* window) { window_ = window; }
  // The status quit() asked for; 0 until then.
  int exit_status() const { return exit_status_; }

  WindowControl* main_window() override { return window_; }
  void run_on_main(std::function<void()> job) override;
  void check_for_updates() override;
  // Ends gtk_main(); the caller of gtk_main() returns exit_status().
  void quit(int status) override;

 private:
  const std::function<void()> check_for_updates_;
  WindowControl* window_ = nullptr;  // main thread only
  int exit_status_ = 0;              // main thread only
};

class Tray {
 public:
  // Main thread. Builds the menu and shows the icon; `app` must outlive the
  // tray.
  Tray(AppControl& app, std::string site);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // For tests: the icon and the menu as GTK holds them.
  GtkStatusIcon* icon() const { return icon_; }
  GtkMenu* menu() const { return GTK_MENU(menu_); }

 private:
  static gboolean button_cb(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void popup_menu_cb(GtkStatusIcon* icon, guint button, guint time, gpointer self);
  static void item_activate_cb(GtkMenuItem* item, gpointer self);

  AppControl& app_;
  const std::string site_;
  GtkStatusIcon* icon_ = nullptr;  // owned
  GtkWidget* menu_ = nullptr;      // owned (ref-sunk)
};

}  // namespace ostrel::lib::gtk
