// Error values: construction, wrapping, errno texts.
#include "base/error.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace base {

std::string system_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form; thread-safe, unlike strerror
}

std::string errno_text(int err) {
  std::string s = system_text(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error errno_error(std::string_view step, int err) {
  return Error(fmt::format("{}: {}", step, errno_text(err)));
}

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::wrap(std::string message) const {
  return Error(std::make_shared<const Node>(Node{std::move(message), node_}));
}

Error Error::prefixed(std::string_view prefix) const {
  std::string m;
  m.reserve(prefix.size() + 2 + message().size());
  m.append(prefix).append(": ").append(message());
  return wrap(std::move(m));
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

namespace {

struct CodeRange {
  char32_t lo, hi;
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what Go's
// strconv.IsPrint accepts. Every other code point (controls, format
// characters, separators such as U+00A0 and U+2028, unassigned ones) is
// written as an escape, so an error text cannot hide or fake characters.
constexpr CodeRange kPrintable[] = {
#include "base/printable_ranges.inc"
};

bool printable(char32_t c) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->hi;
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = utf8_decode(s.substr(i));
    if (len == 0) {  // invalid byte
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 15]);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<uint32_t>(cp));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
