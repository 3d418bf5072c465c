// One running app per user. The first launch takes a lock file and listens
// on a Unix socket beside it; a later launch finds the lock taken, hands its
// arguments to the running app through the socket and ends before it sets
// anything up. Both live in the user's runtime folder, so no session bus is
// needed.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/request_server.h"

namespace ostrel::lib {

inline constexpr std::string_view kInstanceLockName = "ostrel-desktop.lock";
inline constexpr std::string_view kInstanceSocketName = "ostrel-desktop.sock";
// What a later launch says on standard error once the running app has taken
// its arguments, so that a launch from a terminal does not end in silence.
inline constexpr std::string_view kHandedOverNotice = "Lumaris is already running: handed over";

// $XDG_RUNTIME_DIR when it names an absolute folder of this user that no
// one else may write to; otherwise /tmp/ostrel-desktop-<uid>, made on first
// use and accepted only when it is a folder (not a link) of this user that
// nobody else may enter; when that is somebody else's (anyone may make it
// first), the user's own <XDG_CACHE_HOME or ~/.cache>/ai.orvix.lumaris, made
// private.
base::Result<std::filesystem::path> instance_folder();
// instance_folder with the value of XDG_RUNTIME_DIR (nullopt: unset), the
// folder standing in for /tmp and the user's own folder (nullopt: none)
// given.
base::Result<std::filesystem::path> instance_folder_in(const std::optional<std::string>& runtime_dir,
                                                       const std::filesystem::path& tmp,
                                                       const std::optional<std::filesystem::path>& own);

// Held by the running app for its whole run.
class InstanceGuard {
 public:
  // Stops serving, removes the socket and releases the lock.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts taking later launches on a thread of its own. `on_launch` runs on
  // that thread with each launch's arguments (without the program name), in
  // the order the launches arrive; the launch ends once it returns. Launches
  // made before this call wait for it. Call once.
  base::Status serve(std::function<void(std::vector<std::string> args)> on_launch);

 private:
  friend base::Result<std::unique_ptr<InstanceGuard>> claim_instance(
      const std::filesystem::path&, const std::vector<std::string>&, std::chrono::milliseconds);
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

  const int lock_fd_;
  int listen_fd_;  // handed to server_ by serve()
  const std::filesystem::path socket_path_;
  std::unique_ptr<RequestServer> server_;
};

// Makes this process the running app and answers its guard, or hands `args`
// to the app already running in `folder` and answers nullptr: this process
// should then end. `args` go only to a socket served by this user. While the running app is still starting or just ending,
// tries again for up to `patience`.
base::Result<std::unique_ptr<InstanceGuard>> claim_instance(
    const std::filesystem::path& folder, const std::vector<std::string>& args,
    std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace ostrel::lib
