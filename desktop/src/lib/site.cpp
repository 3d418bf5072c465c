// Reading and checking the site.
#include "lib/site.h"

#include <cstdlib>

#include "base/utf8.h"
#include "lib/app_config.h"
#include "lib/url.h"

namespace ostrel::lib {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Valid UTF-8 only.
std::string_view trim(std::string_view s) {
  size_t start = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = base::utf8_decode(s.substr(i));
    if (!is_white_space(cp)) {
      if (start == std::string_view::npos) start = i;
      end = i + len;
    }
    i += len;
  }
  if (start == std::string_view::npos) return {};
  return s.substr(start, end - start);
}

}  // namespace

std::string site_from(std::optional<std::string_view> value) {
  if (!value || !base::utf8_valid(*value)) return std::string(kProductSiteOrigin);
  std::string_view v = trim(*value);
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
  return {};
}

}  // namespace ostrel::lib
