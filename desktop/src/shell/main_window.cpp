// The main window, its navigation rule and its page-load and close handling.
#include "shell/main_window.h"

#include "lib/app_config.h"
#include "shell/external_open.h"
#include "lib/navigation.h"
#include "lib/site.h"

namespace ostrel::lib::gtk {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 860;
constexpr int kMinWidth = 720;
constexpr int kMinHeight = 480;

// Links opened in a new window (or clicked with Control or Shift) never open
// one here: web, mail and phone links go to the system, the rest nowhere.
void open_new_window_link(const char* uri) {
  if (uri && may_open_externally(uri)) open_externally(uri);
}

}  // namespace

MainWindow::MainWindow(const std::string& site, const CommandTable& table, Hooks hooks)
    : site_host_(site_host(site)), hooks_(std::move(hooks)) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  bridge_ = std::make_unique<PageBridge>(manager, table);
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  g_object_unref(manager);  // the view holds it
  bridge_->attach(view_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(kMainWindowTitle).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_event_cb), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy_cb), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed_cb), this);

  webkit_web_view_load_uri(view_, site.c_str());
}

MainWindow::~MainWindow() {
  // The bridge's handler sits on the view's content manager, which goes
  // with the window.
  bridge_.reset();
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void MainWindow::show() {
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::hide() { gtk_widget_hide(window_); }

gboolean MainWindow::delete_event_cb(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing only hides: the app, its agent and its relays live on, and the
  // tray or a second launch brings the window back with its page as it was.
  static_cast<MainWindow*>(self)->hide();
  return TRUE;
}

gboolean MainWindow::decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<MainWindow*>(self)->decide_policy(decision, type);
}

bool MainWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return false;  // responses: WebKit's own handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool modified_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || modified_click) {
    open_new_window_link(uri);
    webkit_policy_decision_ignore(decision);
    return true;
  }
  switch (decide_navigation(uri ? uri : "", site_host_)) {
    case Navigation::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::kRefuseAndOpen:
      open_externally(uri);
      webkit_policy_decision_ignore(decision);
      break;
    case Navigation::kRefuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return true;
}

void MainWindow::load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    if (w->hooks_.page_load_started) w->hooks_.page_load_started();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    w->bridge_->page_committed(uri ? uri : "");
  }
}

}  // namespace ostrel::lib::gtk
