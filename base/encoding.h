// Encodings and primitives of the access token and of secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// RFC 4648 section 5 alphabet, no padding on output.
std::string base64url_encode(std::string_view data);
// Accepts only the unpadded URL-safe form; anything else (a "=", "+", "/",
// a length of 1 mod 4, non-zero trailing bits) is nullopt.
std::optional<std::string> base64url_decode(std::string_view text);

// The same into a caller's buffer, for paths that run on every request.
// `out` holds at least base64url_encoded_size(data.size()) or
// base64url_decoded_max(text.size()) bytes; decoding gives the bytes written.
constexpr size_t base64url_encoded_size(size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }
constexpr size_t base64url_decoded_max(size_t n) { return n / 4 * 3 + (n % 4 <= 1 ? 0 : n % 4 - 1); }
void base64url_encode_to(std::string_view data, char* out);
std::optional<size_t> base64url_decode_to(std::string_view text, char* out);

// HMAC-SHA256 of `data` keyed with `key`; 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);
// SHA-256 of `data`; 32 raw bytes.
std::string sha256(std::string_view data);

// Compares every byte whatever the first difference; unequal lengths are
// unequal (the length itself is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// `n` random bytes from the system's source, as 2n lower-case hex digits.
// Aborts when the source fails: for callers that cannot go on without it.
std::string random_hex(size_t n);
// random_hex, or nullopt when the system's source fails.
std::optional<std::string> try_random_hex(size_t n);
std::string hex_encode(std::string_view data);

}  // namespace base
