// Encoding, decoding and sanitising UTF-8, and cutting it at character boundaries.
#include "base/utf8.h"

namespace base {

std::pair<char32_t, size_t> utf8_decode(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2; cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3; cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4; cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t i = 1; i < len; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return {0, 0};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, len};
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) { i++; continue; }
    auto [cp, len] = utf8_decode(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_sanitize(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = utf8_decode(s.substr(i));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

size_t utf8_complete_prefix(std::string_view s) {
  // Look at most 3 bytes back for the start of a sequence that is cut short.
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xc0) == 0x80) continue;  // continuation byte, keep looking
    size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    if (need > back) {
      // Hold the tail back only if what is there so far could still be valid.
      std::string_view tail = s.substr(n - back);
      std::string probe(tail);
      probe.append(need - back, '\x80');
      // A lead byte with impossible second bytes will never complete; pass it.
      auto [cp, len] = utf8_decode(probe);
      if (len == 0) {
        // Try the widest legal continuation range too (e.g. E0 needs A0..BF).
        probe = std::string(tail);
        probe.append(need - back, '\xbf');
        auto [cp2, len2] = utf8_decode(probe);
        if (len2 == 0) return n;
      }
      return n - back;
    }
    return n;
  }
  return n;
}

size_t utf8_cut(std::string_view s, size_t max) {
  if (max >= s.size()) return s.size();
  size_t n = max;
  // Step back over continuation bytes to the start of the sequence at n.
  size_t back = 0;
  while (n > 0 && back < 3 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) {
    n--;
    back++;
  }
  if (back == 0) return max;
  // s[n] starts a sequence that crosses max unless it is invalid anyway.
  auto [cp, len] = utf8_decode(s.substr(n));
  if (len == 0) return max;
  return n + len <= max ? n + len : n;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace base
