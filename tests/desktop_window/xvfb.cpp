// Xvfb with -displayfd: it writes the display number it took once it is ready.
#include "tests/desktop_window/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/support.h"

namespace desktop_window {

std::string start_xvfb(base::Child* server) {
  base::Command cmd;
  cmd.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"};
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
