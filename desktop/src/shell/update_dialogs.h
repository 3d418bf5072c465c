// The updater's dialogs and restart on GTK: message dialogs shown on the main
// thread, each call returning at once.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "updater/updater.h"

namespace ostrel::lib::gtk {

class GtkUpdateUi : public updater::UpdateUi {
 public:
  // Any thread.
  void message(Kind kind, const std::string& title, const std::string& text) override;
  void ask(const std::string& title, const std::string& text, const std::string& confirm_label,
           const std::string& cancel_label, std::function<void()> on_confirm) override;
  // Ends the event loop; the program starts itself again once the exit path
  // has run (restart_requested()).
  void restart() override;

  bool restart_requested() const { return restart_requested_; }

 private:
  std::atomic<bool> restart_requested_ = false;
};

}  // namespace ostrel::lib::gtk
