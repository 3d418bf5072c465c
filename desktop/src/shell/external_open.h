// Handing a URL to the system's default handler for its scheme.
#pragma once

#include <string>

namespace ostrel::lib::gtk {

// Main thread; returns at once. The URL goes through GIO as one argument to
// whatever the desktop's MIME associations name for its scheme
// (x-scheme-handler/https in mimeapps.list); failures are ignored.
void open_externally(const std::string& url);

}  // namespace ostrel::lib::gtk
