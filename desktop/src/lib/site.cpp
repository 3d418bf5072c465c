// Reading and checking the site.
#include "lib/site.h"

#include <cstdlib>

#include "base/strings.h"
#include "base/utf8.h"
#include "lib/app_config.h"
#include "lib/url.h"

namespace ostrel::lib {
namespace {

}  // namespace

std::string site_from(std::optional<std::string_view> value) {
  if (!value || !base::utf8_valid(*value)) return std::string(kProductSiteOrigin);
  std::string_view v = base::trim_space(*value);
  if (v.empty()) return std::string(kProductSiteOrigin);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string site() {
  const char* v = std::getenv(kSiteVariable);
  return site_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::string site_host(std::string_view site) {
  auto parts = parse_url(site);
  if (!parts || !parts->host) return {};
  return *parts->host;
}

base::Status check_site(std::string_view site) {
  auto parts = parse_url(site);
  if (!parts || !parts->valid) {
    return base::fail(fmt::format("site \"{}\": not an absolute URL", site));
  }
  // "localhost:3000" parses with the scheme "localhost", "https://" with no
  // host: neither is a place the window could show.
  if (parts->scheme != "http" && parts->scheme != "https") {
    return base::fail(fmt::format("site \"{}\": not an http or https URL", site));
  }
  if (!parts->host) return base::fail(fmt::format("site \"{}\": no host", site));
  return {};
}

}  // namespace ostrel::lib
