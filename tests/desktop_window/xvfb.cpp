// Xvfb with -displayfd: it writes the display number it took once it is ready.
// The tests run in network namespaces of their own, where the abstract socket
// is private but /tmp/.X11-unix and the /tmp/.X<n>-lock files are shared: two
// servers then took the same number, and the first to end removed the other's
// socket file and lock. So only the abstract socket, and no lock file.
#include "tests/desktop_window/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/support.h"

namespace desktop_window {

std::string start_xvfb(base::Child* server) {
  base::Command cmd;
  cmd.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix", "-nolock",
               "-screen", "0", "1600x1000x24"};
  int out = -1;
  auto child = base::spawn_piped(cmd, nullptr, &out, nullptr);
  if (!child) return "";
  *server = std::move(*child);
  std::string number;
  testsupport::poll_until([&] {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char c;
    while (read(out, &c, 1) == 1) {
      if (c == '\n') return true;
      number.push_back(c);
    }
    return true;
  }, std::chrono::seconds(20));
  close(out);
  return number.empty() ? "" : ":" + number;
}

}  // namespace desktop_window
