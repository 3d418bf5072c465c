// The desktop app's entry: builds the app and runs its event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/commands.h"
#include "lib/single_instance.h"

namespace ostrel::lib {

struct RunExit {
  int status = 0;        // 0, or 1 when the app could not be built or its site is not a URL
  bool restart = false;  // the updater asked to start the app again
};

// Returns when the event loop has ended and the exit path (relays closed,
// agent stopped) has run. `guard`: this launch's single-instance guard
// (nullptr: none), released before returning; `args`: the launch's
// arguments, URLs the system asked the app to open.
RunExit run(std::unique_ptr<InstanceGuard> guard, std::vector<std::string> args);

// What the modules plug into the app; `run` fills it.
struct AppParts {
  CommandBodies bodies;
  // Main thread: a page starts loading in the window (reloads included).
  std::function<void()> on_page_load;
  // Main thread: the event loop has ended. Tasks may still be running; the
  // workers are joined after it returns.
  std::function<void()> on_exit;
  // Main thread, last step of the setup: starts the update schedule.
  std::function<void()> start_updates;
  // The tray's interactive update check; blocks, run on the worker pool.
  std::function<void()> check_updates_now;
  // Hand-overs of later launches; nullptr: none.
  std::unique_ptr<InstanceGuard> instance;
  // URLs this launch was started with, delivered once the window is set up.
  std::vector<std::string> opened_urls;
};

// `run` with the given parts; tests run the real window with bodies of their own.
int run_app(AppParts parts);

}  // namespace ostrel::lib
