// The permission rule: one window, two origins, the command table's names.
#include "lib/permissions.h"

#include <fmt/format.h>

#include "lib/app_config.h"
#include "lib/commands.h"
#include "lib/url.h"

namespace ostrel::lib {

// Refusal is the default; allowed turns true only for the main window, a known command and a page
// origin equal to one of the two configured ones.
std::optional<std::string> check_permission(std::string_view window_label,
                                            std::string_view page_url,
                                            std::string_view command) {
  bool allowed = false;
  if (window_label == kMainWindowLabel && is_command_name(command)) {
    auto origin = origin_of(page_url);
    // Two empty optionals compare equal, so the origin guard keeps an unparsable page URL from
    // matching.
    allowed = origin && (origin == origin_of(kProductSiteOrigin) ||
                         origin == origin_of(kDevelopmentOrigin));
  }
  if (allowed) return std::nullopt;
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace ostrel::lib
