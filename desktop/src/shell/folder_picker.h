// The system's folder picker for "local_pick_folder": a GTK file chooser in
// folder mode, shown on the main thread while the command's worker waits.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "local_ostrel/commands.h"

namespace ostrel::lib::gtk {

// The answer of a pick that the app ended before the user gave one.
inline constexpr char kPickerClosed[] = "the folder picker closed without an answer";

class GtkFolderPicker : public local_ostrel::FolderPicker {
 public:
  GtkFolderPicker() = default;
  GtkFolderPicker(const GtkFolderPicker&) = delete;
  GtkFolderPicker& operator=(const GtkFolderPicker&) = delete;

  // A worker thread, never the main one: shows a dialog on the main thread
  // and blocks until it is answered or the picker is closed.
  std::expected<std::optional<std::string>, std::string> pick_folder(const std::string& title) override;

  // Main thread, once the event loop has ended (before the workers are
  // joined): every pick still waiting, and every later one, fails with
  // kPickerClosed; open dialogs go away.
  void close();

 private:
  using Answer = std::expected<std::optional<std::string>, std::string>;
  struct Pending {
    std::promise<Answer> answer;
    GtkWidget* dialog = nullptr;  // main thread only; null until shown
  };

  // Main thread.
  void show(uint64_t id, const std::string& title);
  static void response_cb(GtkDialog* dialog, gint response, gpointer data);
  // Settles pick `id` unless it was settled already.
  void settle(uint64_t id, Answer answer);

  std::mutex mu_;
  // Guarded by mu_.
  bool closed_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
};

}  // namespace ostrel::lib::gtk
