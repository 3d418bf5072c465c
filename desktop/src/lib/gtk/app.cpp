// run: the shared states, the command table, the main window and the loop.
#include "lib/gtk/app.h"

#include <gtk/gtk.h>

#include <cstdio>

#include <fmt/format.h>

#include "lib/gtk/main_window.h"
#include "lib/site.h"
#include "lib/worker_pool.h"

namespace ostrel::lib {

int run() {
  AppParts parts;
  // The modules' shared states are made here, empty, and each command's body
  // is plugged in with one line; a command left empty answers
  // "not-implemented". The page-load and exit hooks close the relays and stop
  // the agent.
  return run_app(std::move(parts));
}

int run_app(AppParts parts) {
  WorkerPool pool;  // joined last: tasks may still run when the loop ends
  CommandTable table(std::move(parts.bodies), [&pool](std::move_only_function<void()> job) {
    pool.submit(std::move(job));
  });

  if (!gtk_init_check(nullptr, nullptr)) {
    fmt::print(stderr, "error while building Lumaris: cannot open the display\n");
    return 1;
  }

  // Setup, once the loop can run and before any window exists.
  std::string s = site();
  if (auto ok = check_site(s); !ok) {
    fmt::print(stderr, "error while starting Lumaris: {}\n", ok.error().message());
    return 1;
  }
  {
    gtk::MainWindow window(s, table, gtk::MainWindow::Hooks{.page_load_started = parts.on_page_load});
    window.show();
    gtk_main();
  }
  if (parts.on_exit) parts.on_exit();
  return 0;
}

}  // namespace ostrel::lib
