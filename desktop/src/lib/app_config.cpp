// The build's version, compiled into this one unit so that a release's
// version changes nothing else.
#include "lib/app_config.h"

namespace ostrel::lib {

std::string_view app_version() { return LUMARIS_APP_VERSION; }

}  // namespace ostrel::lib
