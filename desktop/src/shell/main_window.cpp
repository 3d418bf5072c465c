// The main window, its navigation rule and its page-load and close handling.
#include "shell/main_window.h"

#include <utility>

#include "lib/app_config.h"
#include "shell/external_open.h"
#include "lib/navigation.h"
#include "lib/url.h"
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

// Web pages are the only loads a frame makes; their answer tells whose
// load it was.
bool loads_in_a_frame(const std::string& url) {
  auto parts = parse_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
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
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed_cb), this);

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

// The navigation rule is for the window's own page. WebKit asks the same
// question for every frame's loads and does not say whose navigation it is
// until the answer arrives, where it marks the main frame's. So a load off
// the site goes ahead, and only when its answer turns out to be the main
// frame's is it refused and handed to the system: a frame from any host loads
// in its frame, and the window never shows a page off the site.
bool MainWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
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
  std::string url = uri ? uri : "";
  switch (decide_navigation(url, site_host_)) {
    case Navigation::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case Navigation::kRefuseAndOpen:
      if (loads_in_a_frame(url)) {
        webkit_policy_decision_use(decision);  // judged by its answer
      } else {
        open_externally(url);
        webkit_policy_decision_ignore(decision);
      }
      break;
    case Navigation::kRefuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return true;
}

bool MainWindow::decide_response(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  if (stays(uri)) return false;  // WebKit's own handling (shown, or downloaded)
  std::string url = leaving_url_.empty() ? std::string(uri ? uri : "") : leaving_url_;
  leaving_url_.clear();
  if (may_open_externally(url)) open_externally(url);
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return true;
}

bool MainWindow::stays(const char* uri) const {
  return decide_navigation(uri ? uri : "", site_host_) == Navigation::kAllow;
}

void MainWindow::note_load_url(const char* uri) {
  if (leaving_url_.empty() && !stays(uri)) leaving_url_ = uri ? uri : "";
}

void MainWindow::load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    w->leaving_url_.clear();
    w->note_load_url(uri);
    // A load that is leaving the site is refused at its answer: the page
    // stays, and so do its sockets.
    if (w->leaving_url_.empty() && w->hooks_.page_load_started) w->hooks_.page_load_started();
  } else if (event == WEBKIT_LOAD_REDIRECTED) {
    w->note_load_url(uri);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    w->leaving_url_.clear();
    w->bridge_->page_committed(uri ? uri : "");
  }
}

gboolean MainWindow::load_failed_cb(WebKitWebView*, WebKitLoadEvent event, const char* uri, GError* error,
                                    gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return FALSE;
  std::string leaving = std::exchange(w->leaving_url_, std::string());
  if (w->stays(uri)) return FALSE;
  // A page off the site that could not be reached: no error page in the
  // window; the system gets the link as it would have had it answered.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    std::string url = leaving.empty() ? std::string(uri ? uri : "") : leaving;
    if (may_open_externally(url)) open_externally(url);
  }
  return TRUE;
}

}  // namespace ostrel::lib::gtk
