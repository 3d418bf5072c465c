// Parsing of permission modes.
#include "claude/permission_mode.h"

#include <array>

namespace ostrel::claude {

base::Result<PermissionMode> parse_permission_mode(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kAccepted = {
      "", kModeDefault, kModeAcceptEdits, kModePlan, kModeBypassPermissions};
  for (std::string_view mode : kAccepted) {
    if (text == mode) return PermissionMode(text);
  }
  return base::fail(fmt::format("unknown permission mode {}", base::quote(text)));
}

}  // namespace ostrel::claude
