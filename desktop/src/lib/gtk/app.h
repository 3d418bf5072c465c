// The desktop app's entry: builds the app and runs its event loop.
#pragma once

#include <functional>

#include "lib/commands.h"

namespace ostrel::lib {

// Returns when the event loop has ended: 0, or 1 when the app could not be
// built or its site is not a URL (the reason is on standard error).
int run();

// What the modules plug into the app; `run` fills it.
struct AppParts {
  CommandBodies bodies;
  // Main thread: a page starts loading in the window (reloads included).
  std::function<void()> on_page_load;
  // Main thread: the event loop has ended.
  std::function<void()> on_exit;
};

// `run` with the given parts; tests run the real window with bodies of their own.
int run_app(AppParts parts);

}  // namespace ostrel::lib
