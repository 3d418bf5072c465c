// The update endpoint and key compiled in from the CMake options.
#include "updater/build_config.h"

#ifndef LUMARIS_UPDATE_ENDPOINT
#define LUMARIS_UPDATE_ENDPOINT ""
#endif
#ifndef LUMARIS_UPDATE_PUBKEY
#define LUMARIS_UPDATE_PUBKEY ""
#endif

namespace ostrel::updater {

std::string_view configured_endpoint() { return LUMARIS_UPDATE_ENDPOINT; }
std::string_view configured_public_key() { return LUMARIS_UPDATE_PUBKEY; }

}  // namespace ostrel::updater
