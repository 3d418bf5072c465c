// Small text helpers shared across packages.
#include "base/strings.h"

#include "base/utf8.h"

namespace base {

namespace {

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// begin stays npos until a non-space code point is seen, so empty or all-space input returns an
// empty view rather than a slice.
std::string_view trim_space(std::string_view s) {
  size_t begin = std::string_view::npos;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = utf8_decode(s.substr(i));
    // A length of 0 marks a byte that does not decode; it counts as text and is stepped over
    // alone, so a space, an invalid byte and a space give begin 1 and end 2, returning just that
    // byte.
    bool text = len == 0 || !unicode_space(cp);
    if (len == 0) len = 1;
    if (text) {
      if (begin == std::string_view::npos) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, end - begin);
}

}  // namespace base
