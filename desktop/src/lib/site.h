// The site: the web application's base URL that the main window shows and
// keeps to, from LUMARIS_SITE or the product site.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::lib {

inline constexpr const char* kSiteVariable = "LUMARIS_SITE";

// The site for a value of LUMARIS_SITE (nullopt: unset). An unset, blank or
// non-UTF-8 value gives the product site; otherwise the value without white
// space at its ends and without any trailing "/" (which may leave nothing).
std::string site_from(std::optional<std::string_view> value);
// site_from the process environment.
std::string site();

// The site's host as the URL parser normalises it, or "" when the site has none.
std::string site_host(std::string_view site);

// Ok when the site parses as an absolute http or https URL with a host; the
// window cannot be built otherwise.
base::Status check_site(std::string_view site);

}  // namespace ostrel::lib
