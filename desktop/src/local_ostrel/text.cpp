// Small text helpers of the module.
#include "local_ostrel/text.h"

#include <algorithm>

#include "base/utf8.h"

namespace ostrel::local_ostrel {

namespace {

bool unicode_space(char32_t c) {
  // The White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// Walks every code point once. begin ends up at the first non-space byte and end just past the
// last one, so inner white space is kept.
std::string_view trim_space(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = base::utf8_decode(s.substr(i));
    bool space = len != 0 && unicode_space(cp);
    // An undecodable byte is stepped over as one byte of text, so trimming stops at it.
    if (len == 0) len = 1;
    if (!space) {
      begin = std::min(begin, i);
      end = i + len;
    }
    i += len;
  }
  // For empty or all-space input, begin stays at size and end at 0, so an empty view is returned.
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace ostrel::local_ostrel
