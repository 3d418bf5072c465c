// Keeping the desktop app current: a quiet check 10 seconds after start and
// then 6 hours after the end of each check, and the interactive check of the
// tray's "Check for Updates…". A check fetches the manifest, and when it
// names a newer release for this platform, downloads the package, verifies
// its minisign signature, installs it (package.h) and asks to restart.
//
// Dialogs and the restart go through UpdateUi, which the GTK layer provides.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "updater/fetch.h"

namespace ostrel::updater {

// What the checks need from the GUI. Every call returns at once; the dialogs
// run on threads of their own.
class UpdateUi {
 public:
  enum class Kind { kInfo, kError };
  virtual ~UpdateUi() = default;
  // A message dialog of `kind` with one OK button; the answer is ignored.
  virtual void message(Kind kind, const std::string& title, const std::string& text) = 0;
  // An informational question with a confirming and a cancelling button.
  // `on_confirm` runs (on the dialog's thread) only when the confirming
  // button is pressed; cancelling or dismissing does nothing.
  virtual void ask(const std::string& title, const std::string& text,
                   const std::string& confirm_label, const std::string& cancel_label,
                   std::function<void()> on_confirm) = 0;
  // Leaves through the app's usual exit path, then starts the app again
  // (restart.h's reexec with the launch saved at start).
  virtual void restart() = 0;
};

// The app-wide update state: one permit that checks only ever try, guarding
// the version installed during this run.
class UpdateState {
 public:
  // The version installed during this run, if any.
  std::optional<std::string> installed();

 private:
  friend class Updater;
  std::mutex mu_;
  std::optional<std::string> installed_;  // guarded by mu_; set once, never cleared
};

// Sleeps `d` unless `stop` is requested first; false when stopped.
using Sleeper = std::function<bool(std::chrono::seconds d, std::stop_token stop)>;

struct UpdaterOptions {
  std::string endpoint;         // manifest URL
  std::string public_key;       // base64 of the minisign public-key file
  std::string running_version;  // compared with the manifest's "version"
  std::string platform;         // the manifest entry used
  std::filesystem::path install_dir;  // the folder a package replaces
  HttpLimits http;              // its stop token is replaced by the updater's own
  uint64_t manifest_limit = 1 << 20;          // bytes of manifest read at most
  uint64_t package_limit = uint64_t{512} << 20;  // bytes of package written at most
  std::chrono::seconds first_check{10};
  std::chrono::seconds period{21600};
  Sleeper sleep;                // empty: real sleeps
  // Where a failed check's line goes; empty: standard error.
  std::function<void(const std::string&)> error_line;
};

// The build's endpoint, key, version and platform; the install folder is the
// app's folder as it was at start (lib/app_folder.h).
UpdaterOptions build_options();

// Nothing found (nullopt) or the version just installed.
using FindResult = base::Result<std::optional<std::string>>;

class Updater {
 public:
  Updater(UpdaterOptions options, UpdateState& state, UpdateUi& ui);
  // stop(), then joins the schedule's thread.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // False when the build has no endpoint or no key: then nothing is ever
  // checked and "Check for Updates…" only says so.
  bool configured() const;
  // Starts the schedule on a thread of its own and returns; nothing when
  // not configured. Call once.
  void start();
  // The app is ending: a running transfer aborts, and no check starts after.
  // Any thread; returns at once.
  void stop();
  // The tray's "Check for Updates…": check(true). Blocks; run it on a worker.
  void check_now();
  // One check; blocks for the download and install when there is one.
  void check(bool interactive);
  // Asks the update server and installs what it offers.
  FindResult find_and_install();
  // The restart question; returns at once.
  void ask_to_restart(const std::string& version);
  // An informational message with one OK button; returns at once.
  void inform(const std::string& title, const std::string& message);

 private:
  void schedule(std::stop_token stop);

  const UpdaterOptions options_;
  UpdateState& state_;
  UpdateUi& ui_;
  std::stop_source stop_;
  std::jthread schedule_;
};

}  // namespace ostrel::updater
