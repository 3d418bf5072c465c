// UTF-8 helpers shared by the JSON writer, %q quoting, diff limits and the
// terminal paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Decodes the code point at the start of `s`. Returns {code point, length};
// length 0 means the first byte does not start a valid, complete, shortest-form
// sequence (surrogates and values past U+10FFFF are invalid).
std::pair<char32_t, size_t> utf8_decode(std::string_view s);

// Replaces every invalid byte sequence with U+FFFD (one per maximal invalid
// prefix, as Go does: one replacement per bad byte).
std::string utf8_sanitize(std::string_view s);
bool utf8_valid(std::string_view s);

// The length of the longest prefix of `s` that does not end inside a
// multi-byte sequence that could still be completed by more bytes. Used to
// carry an incomplete tail over to the next read.
size_t utf8_complete_prefix(std::string_view s);

// The largest n <= max such that s[:n] does not cut a valid sequence apart.
size_t utf8_cut(std::string_view s, size_t max);

void utf8_append(std::string& out, char32_t cp);

}  // namespace base
