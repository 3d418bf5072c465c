// URL parts through Boost.URL, normalised the way the rules compare them.
#include "lib/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace ostrel::lib {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme before the first ":", when it is one (a letter, then letters,
// digits, "+", "-" or ".").
std::optional<std::string> scheme_of(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return lower(text.substr(0, colon));
}

std::optional<unsigned> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  auto scheme = scheme_of(text);
  if (!scheme) return std::nullopt;
  UrlParts parts;
  parts.scheme = *scheme;
  parts.port = default_port(parts.scheme);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    // Opaque URLs as browsers write them ("data:text/html,<p>a b</p>") hold
    // characters that RFC 3986 does not allow; their scheme is all the rules
    // need. A URL with an authority must parse for its host to count.
    parts.valid = false;
    return parts;
  }
  const boost::urls::url_view& u = *parsed;
  if (u.has_authority() && !u.encoded_host().empty()) {
    parts.host = lower(u.encoded_host());
  }
  if (u.has_port() && !u.port().empty()) {
    parts.port = u.port_number();
    if (*parts.port == 0 && u.port() != "0") parts.valid = false;  // beyond 65535
  }
  return parts;
}

std::optional<std::string> origin_of(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || !parts->valid || !parts->host) return std::nullopt;
  std::string origin = parts->scheme + "://" + *parts->host;
  if (parts->port) origin += ":" + std::to_string(*parts->port);
  return origin;
}

}  // namespace ostrel::lib
