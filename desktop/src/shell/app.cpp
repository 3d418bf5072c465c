// run: the shared states, the command table, the setup in its order, the
// event loop and the exit path.
#include "shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "claude_login/claude_login.h"
#include "lib/callbacks.h"
#include "shell/folder_picker.h"
#include "shell/icons.h"
#include "shell/main_window.h"
#include "shell/tray.h"
#include "shell/update_dialogs.h"
#include "lib/oauth_listener.h"
#include "lib/site.h"
#include "lib/worker_pool.h"
#include "local_ostrel/commands.h"
#include "local_ostrel/relay.h"
#include "local_ostrel/supervisor.h"
#include "updater/updater.h"

namespace ostrel::lib {
namespace {

// The desktop session ending, or Ctrl+C in a terminal: leave through the
// exit path like "Quit Lumaris", so the agent is stopped and reaped.
constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};

gboolean quit_signal_cb(gpointer app) {
  static_cast<AppControl*>(app)->quit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

RunExit run(std::unique_ptr<InstanceGuard> guard, std::vector<std::string> args) {
  // The shared states, made empty; the bodies below hold them.
  auto login = std::make_shared<claude_login::ClaudeLoginState>();
  auto local = std::make_shared<local_ostrel::LocalOstrel>();
  auto update_state = std::make_shared<updater::UpdateState>();
  // The GUI sides of the modules. All three outlive run_app, and with it the
  // event loop and the workers that may still be using them.
  auto picker = std::make_shared<gtk::GtkFolderPicker>();
  gtk::GtkUpdateUi update_ui;
  updater::Updater updates(updater::build_options(), *update_state, update_ui);

  AppParts parts;
  CommandBodies& b = parts.bodies;
  b.local_status = [local] { return local_ostrel::local_status(*local); };
  b.local_pick_folder = [local, picker] { return local_ostrel::local_pick_folder(*local, *picker); };
  b.local_check_folder = [local](const CheckFolderArgs& a) {
    return local_ostrel::local_check_folder(*local, a.path);
  };
  b.local_list_sessions = [local] { return local_ostrel::local_list_sessions(*local); };
  b.local_agent_request = [local](const AgentRequestArgs& a) {
    return local_ostrel::local_agent_request(*local, a.method, a.path, a.body, a.workspace_id, a.project_id);
  };
  b.local_socket_open = [local](const SocketOpenArgs& a) {
    return local_ostrel::local_socket_open(*local, a.kind, a.workspace_id, a.project_id, a.last_event_id,
                                           a.on_event);
  };
  b.local_socket_send = [local](const SocketSendArgs& a) {
    return local_ostrel::local_socket_send(*local, a.id, a.data);
  };
  b.local_socket_close = [local](const SocketCloseArgs& a) {
    return local_ostrel::local_socket_close(*local, a.id);
  };
  b.connect_claude_start = [login] { return claude_login::connect_claude_start(*login); };
  b.connect_claude_poll = [login] { return claude_login::connect_claude_poll(*login); };
  b.connect_claude_submit = [login](const ClaudeSubmitArgs& a) {
    return claude_login::connect_claude_submit(*login, a.code);
  };
  b.connect_claude_cancel = [login] { return claude_login::connect_claude_cancel(*login); };
  b.connect_claude_debug = [login] { return claude_login::connect_claude_debug(*login); };

  parts.on_page_load = [local] { local->close_all_sockets(); };
  // The window is gone: every command still running is cut short (its
  // answer has nowhere to go), so the process ends at once and starts
  // nothing on the way out.
  parts.on_exit = [local, picker, login, &updates] {
    updates.stop();
    picker->close();
    login->shutdown();
    local->shutdown();
  };
  parts.start_updates = [&updates] { updates.start(); };
  parts.check_updates_now = [&updates] { updates.check_now(); };
  parts.instance = std::move(guard);
  parts.opened_urls = std::move(args);
  int status = run_app(std::move(parts));
  return {.status = status, .restart = update_ui.restart_requested()};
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
  gtk::set_default_icons(gtk::icon_folder());

  // Setup, once the loop can run and before any window exists.
  std::string s = site();
  if (auto ok = check_site(s); !ok) {
    fmt::print(stderr, "error while starting Lumaris: {}\n", ok.error().message());
    return 1;
  }
  int exit_status = 0;
  {
    gtk::MainWindow window(s, table, gtk::MainWindow::Hooks{.page_load_started = parts.on_page_load});
    gtk::GtkWindowControl window_control(window.gtk_window(), window.web_view());
    gtk::GtkAppControl app([&pool, check = parts.check_updates_now] {
      if (check) pool.submit(check);
    });
    app.set_main_window(&window_control);
    window.show();

    auto listener = start_signin_listener(app, s);

    // URLs opened with this launch, then those handed over by later ones.
    if (!parts.opened_urls.empty()) handle_opened_urls(app, s, parts.opened_urls);
    if (parts.instance) {
      auto served = parts.instance->serve([&app, s](std::vector<std::string> launch) {
        app.run_on_main([&app, s, launch = std::move(launch)] { handle_second_launch(app, s, launch); });
      });
      if (!served) fmt::print(stderr, "could not take later launches: {}\n", served.error().message());
    }

    gtk::Tray tray(app, s);
    if (parts.start_updates) parts.start_updates();

    std::vector<guint> signal_sources;
    for (int sig : kQuitSignals) signal_sources.push_back(g_unix_signal_add(sig, quit_signal_cb, &app));

    gtk_main();

    for (guint id : signal_sources) g_source_remove(id);
    // Their threads post to `app`: stop them before it goes.
    listener.reset();
    parts.instance.reset();
    exit_status = app.exit_status();
  }
  if (parts.on_exit) parts.on_exit();
  return exit_status;
}

}  // namespace ostrel::lib
