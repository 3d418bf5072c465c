// Small text helpers shared across packages.
#pragma once

#include <string_view>

namespace base {

// Equal when they differ at most in the case of ASCII letters (header names,
// JSON keys matched to record fields).
inline bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ASCII white space (" \t\n\v\f\r") trimmed at both ends: for the output of
// programs (git, a login shell) and files we wrote.
std::string_view trim_ascii_space(std::string_view s);

// Unicode white space (the White_Space property) trimmed at both ends; an
// invalid UTF-8 byte counts as text. For texts people typed or the coding
// agent wrote.
std::string_view trim_space(std::string_view s);

}  // namespace base
