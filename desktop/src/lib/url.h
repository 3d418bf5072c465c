// The parts of a URL that the site, navigation and permission rules compare.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::lib {

struct UrlParts {
  std::string scheme;  // lower case
  // Lower case; nullopt when the URL has no authority or an empty host
  // ("file:///x", "mailto:a@b", "about:blank").
  std::optional<std::string> host;
  // The explicit port, or the scheme's default (80, 443) when there is none.
  std::optional<unsigned> port;
  // False when only the scheme could be read: the rest is not a URL even as
  // browsers write them (then host is nullopt).
  bool valid = true;
};

// `text` with what browsers leave raw after the authority (characters RFC
// 3986 does not allow there, non-ASCII bytes, a "%" without two hex digits,
// a second "#") percent-encoded, so that an RFC 3986 reader takes it as the
// browser does; nullopt when it holds control characters, which no browser
// writes into a URL.
std::optional<std::string> browser_escaped(std::string_view text);

// Read as browsers write URLs (browser_escaped); nullopt when `text` does
// not start with a scheme.
std::optional<UrlParts> parse_url(std::string_view text);

// "scheme://host:port" with the port always written, so that an explicit
// default port compares equal to none; nullopt for URLs without a host.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace ostrel::lib
