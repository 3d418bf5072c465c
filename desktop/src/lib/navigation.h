// Which pages the main window may show, and which URLs leave for the
// system's default handler.
#pragma once

#include <string_view>

namespace ostrel::lib {

enum class Navigation {
  kAllow,
  // Refused; the window stays on its page and the URL goes to the system's
  // default handler (a browser, a mail program).
  kRefuseAndOpen,
  // Refused with nothing opened: a scheme that no default handler should be
  // started for from a web page (file:, custom schemes, ...).
  kRefuse,
};

// The rule for a navigation of the main window to `url`: a URL on the site's
// host (any port or scheme) or a data:, blob: or about: URL stays in the
// window; anything else is refused, and handed out only when it may be
// opened externally.
Navigation decide_navigation(std::string_view url, std::string_view site_host);

// Only web, mail and phone links are handed to the system: any other scheme
// could start a local program with an argument chosen by a web page.
bool may_open_externally(std::string_view url);

}  // namespace ostrel::lib
