// Looking at the app's top-level window on the X server the way a window
// manager would: find it by title, see whether it is shown, ask it to close.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop_window {

class XConnection {
 public:
  // nullptr when the display cannot be opened.
  static std::unique_ptr<XConnection> open(const std::string& display);
  ~XConnection();

  // The top-level window whose title is `title`, shown or not.
  std::optional<unsigned long> find(const std::string& title);
  bool viewable(unsigned long window);
  // The sizes (width) of the icons the window offers in _NET_WM_ICON.
  std::vector<long> icon_widths(unsigned long window);
  // What the close button sends: WM_DELETE_WINDOW in a WM_PROTOCOLS message.
  void request_close(unsigned long window);
  // Gives `window` the keyboard focus and types Alt+`letter` on the
  // server's keyboard (XTest): a dialog's button mnemonic.
  void press_mnemonic(unsigned long window, char letter);

 private:
  explicit XConnection(void* display) : display_(display) {}
  void* display_;
};

}  // namespace desktop_window
