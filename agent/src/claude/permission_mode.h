// The coding agent's permission mode, as its "--permission-mode" option takes
// it. The mode stays a text because facts written by hand or by an older agent
// are passed through as they were recorded; only what clients send is checked.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::claude {

// One of the four modes below, or empty when none was given.
using PermissionMode = std::string;

inline constexpr std::string_view kModeDefault = "default";
inline constexpr std::string_view kModeAcceptEdits = "acceptEdits";
inline constexpr std::string_view kModePlan = "plan";
inline constexpr std::string_view kModeBypassPermissions = "bypassPermissions";

// Accepts exactly "", "default", "acceptEdits", "plan" and "bypassPermissions"
// (case as written); anything else is "unknown permission mode %q".
base::Result<PermissionMode> parse_permission_mode(std::string_view text);

}  // namespace ostrel::claude
