// The command bodies of this module, as the command table calls them: each
// is blocking (run it on a worker thread), takes the decoded arguments and
// the shared state, and answers a result for the page or its error text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "lib/ipc.h"
#include "local_ostrel/supervisor.h"

namespace ostrel::local_ostrel {

inline constexpr char kPickerTitle[] = "Choose a folder to work in";

// The system's folder picker, implemented by the GUI layer. pick_folder shows
// it for one folder (no starting folder, no filters) and blocks until the
// user answers: the chosen folder's local path, nullopt when the user
// cancelled, or an error text when no answer or no local path came back.
// Called on a worker thread, never on the GUI thread, so an implementation
// shows the dialog on the GUI thread and waits here for its answer.
class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  virtual std::expected<std::optional<std::string>, std::string> pick_folder(
      const std::string& title) = 0;
};

// "local_status": LocalStatus.
lib::CommandResult local_status(LocalOstrel& state);
// "local_pick_folder": LocalFolder, or null when cancelled. The folder the
// answer names joins the chosen folders.
lib::CommandResult local_pick_folder(LocalOstrel& state, FolderPicker& picker);
// "local_check_folder": LocalFolder of a chosen or listed folder.
lib::CommandResult local_check_folder(LocalOstrel& state, const std::string& path);
// "local_list_sessions": the agent's workspace listing.
lib::CommandResult local_list_sessions(LocalOstrel& state);
// "local_agent_request": the agent's JSON answer (null when not JSON).
// `body` nullopt or null: no body.
lib::CommandResult local_agent_request(LocalOstrel& state, const std::string& method,
                                       const std::string& path,
                                       const std::optional<base::json::Value>& body,
                                       const std::string& workspace_id,
                                       const std::string& project_id);

}  // namespace ostrel::local_ostrel
