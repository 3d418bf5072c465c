// Xlib side of the window tests (kept here: its macros clash with other headers).
#include "tests/desktop_window/x_window.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace desktop_window {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Windows come and go while a test looks at them (a dialog closes between
// listing the windows and reading a name). A request on a window that is
// gone then fails and the caller moves on; Xlib's default handler would end
// the test process instead.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return nullptr;
  XSetErrorHandler(ignore_error);
  return std::unique_ptr<XConnection>(new XConnection(d));
}

XConnection::~XConnection() { XCloseDisplay(dpy(display_)); }

std::optional<unsigned long> XConnection::find(const std::string& title) {
  Display* d = dpy(display_);
  Window root_return, parent_return;
  Window* children = nullptr;
  unsigned int n = 0;
  std::optional<unsigned long> found;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent_return, &children, &n)) return found;
  for (unsigned int i = 0; i < n && !found; i++) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

bool XConnection::viewable(unsigned long window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy(display_), window, &attrs)) return false;
  return attrs.map_state == IsViewable;
}

std::vector<long> XConnection::icon_widths(unsigned long window) {
  Display* d = dpy(display_);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> widths;
  if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), 0, 1L << 24, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success || !data) {
    return widths;
  }
  // Width, height, then width × height pixels, for each icon.
  const long* v = reinterpret_cast<const long*>(data);
  for (unsigned long i = 0; i + 2 <= count;) {
    widths.push_back(v[i]);
    i += 2 + static_cast<unsigned long>(v[i] * v[i + 1]);
  }
  XFree(data);
  return widths;
}

void XConnection::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
}

void XConnection::press_mnemonic(unsigned long window, char letter) {
  Display* d = dpy(display_);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  KeyCode key = XKeysymToKeycode(d, XStringToKeysym(std::string(1, letter).c_str()));
  XTestFakeKeyEvent(d, alt, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  XTestFakeKeyEvent(d, alt, False, CurrentTime);
  XFlush(d);
}

}  // namespace desktop_window
