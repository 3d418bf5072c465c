// The window "main": the web view showing the site, kept on the site's host,
// hidden instead of closed.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "lib/commands.h"
#include "shell/page_bridge.h"

namespace ostrel::lib::gtk {

class MainWindow {
 public:
  struct Hooks {
    // A page starts loading in the window (reloads included).
    std::function<void()> page_load_started;
  };

  // Main thread. Builds the window and starts loading `site`; the window is
  // not shown yet.
  MainWindow(const std::string& site, const CommandTable& table, Hooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Main thread.
  void show();
  void hide();

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }

 private:
  static gboolean delete_event_cb(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean decide_policy_cb(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean load_failed_cb(WebKitWebView* view, WebKitLoadEvent event, const char* uri,
                                 GError* error, gpointer self);

  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool decide_response(WebKitResponsePolicyDecision* decision);
  bool stays(const char* uri) const;
  // The first URL off the site in the main frame's load under way, or "".
  void note_load_url(const char* uri);

  std::string leaving_url_;  // main thread only: see note_load_url

  const std::string site_host_;
  Hooks hooks_;
  GtkWidget* window_ = nullptr;  // owns the view
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
};

}  // namespace ostrel::lib::gtk
