// Loading the app's icon files into GTK's default window icon list.
#include "shell/icons.h"

#include <gtk/gtk.h>

#include <array>

#include "lib/app_folder.h"

namespace ostrel::lib::gtk {
namespace {

// Smallest first; GTK picks the size each place needs.
constexpr std::array<const char*, 3> kIconFiles = {"32x32.png", "128x128.png", "128x128@2x.png"};

}  // namespace

std::filesystem::path icon_folder() {
  return app_folder() / "icons";
}

void set_default_icons(const std::filesystem::path& folder) {
  GList* icons = nullptr;
  for (const char* name : kIconFiles) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_file((folder / name).c_str(), nullptr);
    if (icon) icons = g_list_append(icons, icon);
  }
  if (!icons) return;
  gtk_window_set_default_icon_list(icons);  // takes its own references
  g_list_free_full(icons, g_object_unref);
}

}  // namespace ostrel::lib::gtk
