// What the tray, the menu and the sign-in callbacks need from the app and
// its window "main", so that their decisions run without a display. The GTK
// layer implements both; the tests use fakes.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace ostrel::lib {

// The window "main". Main thread only. A failed operation answers an error,
// which every caller here ignores before going on with its next step.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual base::Status show() = 0;
  virtual base::Status hide() = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status focus() = 0;
  virtual base::Result<bool> is_visible() = 0;
  // Loads `url` in the window's web view.
  virtual base::Status navigate(const std::string& url) = 0;
  // Runs `script` in the page shown in the window.
  virtual base::Status evaluate(const std::string& script) = 0;
};

// The app handle.
class AppControl {
 public:
  virtual ~AppControl() = default;
  // Main thread. The window "main", or nullptr when there is none (yet).
  virtual WindowControl* main_window() = 0;
  // Any thread. Runs `job` on the main thread, inside the event loop.
  virtual void run_on_main(std::function<void()> job) = 0;
  // Main thread. Starts an interactive update check on a worker and returns
  // at once.
  virtual void check_for_updates() = 0;
  // Main thread. Ends the event loop; the app then exits with `status`.
  virtual void quit(int status) = 0;
};

}  // namespace ostrel::lib
