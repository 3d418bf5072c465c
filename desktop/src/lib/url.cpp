// URL parts through Boost.URL, normalised the way the rules compare them.
//
// The URLs come from the browser engine (the page committed in the window, a
// navigation it is about to make), from the system (an "ostrel:" link) or from
// the browser's request line (the loopback redirect). Engines write them by
// the WHATWG URL rules, which leave characters raw that RFC 3986 forbids
// ("[ ] | ^ { }" in queries, "| ^ [ ]" in paths, a "%" not followed by two hex
// digits) and pass non-ASCII through from the system. Percent-encoding those
// characters after the authority, then reading the result by RFC 3986, gives
// the same scheme and authority the engine uses: the engine has already
// written the host in its canonical form, and only the path, query and
// fragment differ between the two rule sets. GLib's relaxed parser would do
// too, but the core stays free of the toolkit's libraries.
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

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters RFC 3986 allows as they are in a path, query or fragment.
bool rfc_allowed(char c) {
  if (is_alpha(c) || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

void percent_encode(std::string& out, char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::optional<std::string> browser_escaped(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
  }
  // The authority, when there is one, runs from "//" to the first "/", "?"
  // or "#"; it is left as written (brackets there hold an IPv6 address).
  size_t colon = text.find(':');
  size_t rest = colon == std::string_view::npos ? 0 : colon + 1;
  if (text.substr(rest).starts_with("//")) {
    rest = text.find_first_of("/?#", rest + 2);
    if (rest == std::string_view::npos) rest = text.size();
  }
  std::string out(text.substr(0, rest));
  bool in_fragment = false;
  for (size_t i = rest; i < text.size(); i++) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += c;
    } else if (c == '#' && !in_fragment) {
      in_fragment = true;
      out += c;
    } else if (rfc_allowed(c)) {
      out += c;
    } else {
      percent_encode(out, c);
    }
  }
  return out;
}

std::optional<UrlParts> parse_url(std::string_view text) {
  auto scheme = scheme_of(text);
  if (!scheme) return std::nullopt;
  UrlParts parts;
  parts.scheme = *scheme;
  parts.port = default_port(parts.scheme);
  auto escaped = browser_escaped(text);
  auto parsed = boost::urls::parse_uri(escaped ? std::string_view(*escaped) : text);
  if (!escaped || !parsed) {
    // Only the scheme could be read; a URL with an authority must parse for
    // its host to count.
    parts.valid = false;
    return parts;
  }
  const boost::urls::url_view& u = *parsed;
  if (u.has_authority() && !u.encoded_host().empty()) {
    // A name is compared decoded, as the engine writes it; an IP literal as is.
    parts.host = lower(u.host_type() == boost::urls::host_type::name ? u.host() : u.encoded_host());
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
