// A private X server for the window tests and the window bench.
#pragma once

#include <string>

#include "base/process.h"

namespace desktop_window {

// Starts Xvfb on a free display number, listening on no TCP port. Answers
// the display (":N"), or "" when it did not start; `*server` then holds the
// process (SIGTERM it, then wait, so that it removes its lock file).
std::string start_xvfb(base::Child* server);

}  // namespace desktop_window
