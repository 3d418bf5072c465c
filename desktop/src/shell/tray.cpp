// The tray icon and menu on GtkStatusIcon, and the GTK app handle.
#include "shell/tray.h"

#include "shell/main_thread.h"
#include "lib/tray_menu.h"

namespace ostrel::lib::gtk {
namespace {

// The themed icon the desktop entry names, for when no window icon is set.
constexpr const char* kFallbackIconName = "ostrel-desktop";
// Where each menu item keeps its id (a NUL-terminated constant of tray_menu).
constexpr const char* kItemIdKey = "ostrel-tray-id";

TrayEvent::Button button_of(guint button) {
  switch (button) {
    case 1: return TrayEvent::Button::kLeft;
    case 2: return TrayEvent::Button::kMiddle;
    case 3: return TrayEvent::Button::kRight;
    default: return TrayEvent::Button::kNone;
  }
}

}  // namespace

base::Status GtkWindowControl::show() {
  gtk_widget_show_all(GTK_WIDGET(window_));
  return {};
}

base::Status GtkWindowControl::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

base::Status GtkWindowControl::unminimize() {
  gtk_window_deiconify(window_);
  return {};
}

base::Status GtkWindowControl::focus() {
  gtk_window_present(window_);
  return {};
}

base::Result<bool> GtkWindowControl::is_visible() { return gtk_widget_get_visible(GTK_WIDGET(window_)) != 0; }

base::Status GtkWindowControl::navigate(const std::string& url) {
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

base::Status GtkWindowControl::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

void GtkAppControl::run_on_main(std::function<void()> job) { post_to_main(std::move(job)); }

void GtkAppControl::check_for_updates() {
  if (check_for_updates_) check_for_updates_();
}

void GtkAppControl::quit(int status) {
  exit_status_ = status;
  gtk_main_quit();
}

// GtkStatusIcon is deprecated in GTK 3 but is the one tray icon that reports
// the button of a click (see tray.h).
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

Tray::Tray(AppControl& app, std::string site) : app_(app), site_(std::move(site)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const TrayMenuItem& item : tray_menu_items()) {
    GtkWidget* entry;
    if (item.id.empty()) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(std::string(item.label).c_str());
      g_object_set_data(G_OBJECT(entry), kItemIdKey, const_cast<char*>(item.id.data()));
      g_signal_connect(entry, "activate", G_CALLBACK(item_activate_cb), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), entry);
  }
  gtk_widget_show_all(menu_);

  GList* icons = gtk_window_get_default_icon_list();
  icon_ = icons ? gtk_status_icon_new_from_pixbuf(GDK_PIXBUF(icons->data))
                : gtk_status_icon_new_from_icon_name(kFallbackIconName);
  g_list_free(icons);
  gtk_status_icon_set_name(icon_, std::string(kTrayId).c_str());
  gtk_status_icon_set_title(icon_, std::string(kTrayTooltip).c_str());
  gtk_status_icon_set_tooltip_text(icon_, std::string(kTrayTooltip).c_str());
  // Clicks go through button_cb alone: GtkStatusIcon's own "activate" on a
  // left click is not used.
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(button_cb), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(button_cb), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(popup_menu_cb), this);
  gtk_status_icon_set_visible(icon_, TRUE);
}

Tray::~Tray() {
  g_signal_handlers_disconnect_by_data(icon_, this);
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

gboolean Tray::button_cb(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  TrayEvent e{.kind = TrayEvent::Kind::kClick, .button = button_of(event->button)};
  switch (event->type) {
    case GDK_BUTTON_PRESS: e.state = TrayEvent::State::kDown; break;
    case GDK_BUTTON_RELEASE: e.state = TrayEvent::State::kUp; break;
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      e.kind = TrayEvent::Kind::kDoubleClick;
      e.state = TrayEvent::State::kDown;
      break;
    default: return FALSE;
  }
  handle_tray_icon(static_cast<Tray*>(self)->app_, e);
  // Left clicks end here, so the icon's own activation never runs; the
  // right button goes on to "popup-menu".
  return e.button == TrayEvent::Button::kLeft;
}

void Tray::popup_menu_cb(GtkStatusIcon* icon, guint button, guint time, gpointer self) {
  gtk_menu_popup(static_cast<Tray*>(self)->menu(), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 button, time);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void Tray::item_activate_cb(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id) handle_tray_menu(tray->app_, tray->site_, id);
}

}  // namespace ostrel::lib::gtk
