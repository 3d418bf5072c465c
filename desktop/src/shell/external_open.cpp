// The hand-off of refused navigations and new-window links to the system.
#include "shell/external_open.h"

#include <gio/gio.h>

namespace ostrel::lib::gtk {

void open_externally(const std::string& url) {
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        g_autoptr(GError) error = nullptr;
        g_app_info_launch_default_for_uri_finish(result, &error);  // nothing to tell anyone
      },
      nullptr);
}

}  // namespace ostrel::lib::gtk
