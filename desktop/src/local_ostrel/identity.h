// This computer's device id, the id rule for workspace and project ids, and
// the access tokens the desktop app mints for the agent.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::local_ostrel {

inline constexpr char kAppIdentifier[] = "ai.orvix.lumaris";
inline constexpr char kDeviceIdFile[] = "device-id";
inline constexpr char kInvalidId[] = "invalid-id";
inline constexpr int64_t kTokenLifetimeSeconds = 300;

inline constexpr char kNoRandom[] = "the OS random source is unavailable";

// 2n lower-case hex digits from the system's random source, or kNoRandom:
// the command that needed them fails, the app goes on.
std::expected<std::string, std::string> random_hex(size_t n);

// True for 1 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
bool valid_id(std::string_view id);
// nullopt when both ids follow the rule, else kInvalidId (workspace id first).
std::optional<std::string> check_ids(std::string_view workspace_id, std::string_view project_id);

// The app's configuration folder: $XDG_CONFIG_HOME (absolute) or ~/.config,
// joined with kAppIdentifier; an error text when neither can be told.
std::expected<std::filesystem::path, std::string> config_dir();

// Reads the id kept in `folder`/device-id, or makes a new one and writes it
// there (through a temporary file renamed into place, so a reader never sees
// a half-written id). Errors are the system's texts.
std::expected<std::string, std::string> load_or_create_device_id(const std::filesystem::path& folder);

// A once-cell for the device id. The first successful call reads or makes
// the id; overlapping first calls are serialised so that every call of the
// run returns the id the file holds. A failed call stores nothing.
class DeviceIdCell {
 public:
  std::expected<std::string, std::string> get(
      const std::function<std::expected<std::filesystem::path, std::string>()>& folder);

 private:
  std::mutex mu_;
  std::optional<std::string> id_;  // guarded by mu_
};

// The device id of this process, kept in config_dir().
std::expected<std::string, std::string> device_id();

// A compact HS256 token for one request to the agent, valid for 300 s from
// `now_unix` (the wall clock when not given; before 1970 counts as 0).
std::string mint_token(std::string_view secret, std::string_view workspace_id,
                       std::string_view project_id, std::string_view computer_id);
std::string mint_token_at(std::string_view secret, std::string_view workspace_id,
                          std::string_view project_id, std::string_view computer_id,
                          int64_t now_unix);

}  // namespace ostrel::local_ostrel
