// Build-time facts of the desktop app: names, version and the origins it trusts.
#pragma once

#include <string_view>

namespace ostrel::lib {

inline constexpr std::string_view kProductName = "Lumaris";
// The version of this build: CMake's project version (LUMARIS_VERSION).
std::string_view app_version();
inline constexpr std::string_view kIdentifier = "ai.orvix.lumaris";

// The product site's origin: the default site, and one of the origins whose
// pages may call commands. A deployment value; change both uses at once.
inline constexpr std::string_view kProductSiteOrigin = "https://app.lumaris.dev";
// The web application's development server.
inline constexpr std::string_view kDevelopmentOrigin = "http://localhost:3000";

// The one window; only pages shown in it may call commands.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "Lumaris";

}  // namespace ostrel::lib
