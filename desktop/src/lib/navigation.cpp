// The navigation rule of the main window.
#include "lib/navigation.h"

#include "lib/url.h"

namespace ostrel::lib {

Navigation decide_navigation(std::string_view url, std::string_view site_host) {
  auto parts = parse_url(url);
  // Unparsable URLs are neither shown nor opened.
  if (!parts) return Navigation::kRefuse;
  if (parts->host && *parts->host == site_host) return Navigation::kAllow;
  if (parts->scheme == "data" || parts->scheme == "blob" || parts->scheme == "about") {
    return Navigation::kAllow;
  }
  return may_open_externally(url) ? Navigation::kRefuseAndOpen : Navigation::kRefuse;
}

bool may_open_externally(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  const std::string& s = parts->scheme;
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

}  // namespace ostrel::lib
