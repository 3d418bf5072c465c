// What the build fixes for the updater: this build's platform entry in the
// manifest, and the update endpoint and public key (CMake options
// LUMARIS_UPDATE_ENDPOINT and LUMARIS_UPDATE_PUBKEY). The running version is
// the app's (lib/app_config.h).
#pragma once

#include <string_view>

namespace ostrel::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

std::string_view configured_endpoint();
std::string_view configured_public_key();

}  // namespace ostrel::updater
