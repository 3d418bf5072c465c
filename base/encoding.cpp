// base64url, HMAC-SHA256, SHA-256, random hex and constant-time comparison.
#include "base/encoding.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <array>
#include <stdexcept>

namespace base {

namespace {
// The index of each character is its 6-bit value (64 symbols).
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte outside the alphabet maps to -1, including '=', '+' and '/'.
constexpr std::array<int8_t, 256> make_reverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; i++) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr auto kReverse = make_reverse();
}  // namespace

std::string base64url_encode(std::string_view data) {
  // The output is sized exactly. For 5 bytes: 5/3*4 plus 2+1 gives 7 characters.
  std::string out(base64url_encoded_size(data.size()), '\0');
  base64url_encode_to(data, out.data());
  return out;
}

void base64url_encode_to(std::string_view data, char* o) {
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  // One leftover byte gives 2 characters and two leftover bytes give 3; no padding follows.
  size_t rest = data.size() % 3;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (rest == 1) {
    // For the single byte 0xFF, v is 0xFF0000. The indices are 63 and 48, which give "_w".
    uint32_t v = byte(i) << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
  }
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // For valid input decoded_max equals the bytes written, so no trim is needed. For 7 characters
  // that is 3 + 2 = 5.
  std::string out(base64url_decoded_max(text.size()), '\0');
  auto n = base64url_decode_to(text, out.data());
  if (!n) return std::nullopt;
  return out;
}

std::optional<size_t> base64url_decode_to(std::string_view text, char* o) {
  size_t n = text.size();
  // A single leftover character carries 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  size_t rest = n % 4;
  char* const start = o;
  auto sym = [&](size_t k) {
    return static_cast<int32_t>(kReverse[static_cast<unsigned char>(text[k])]);
  };
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    int32_t a = sym(i), b = sym(i + 1), c = sym(i + 2), d = sym(i + 3);
    // Valid values are 0..63, so the OR is negative exactly when some character mapped to -1.
    if ((a | b | c | d) < 0) return std::nullopt;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xff);
    o[2] = static_cast<char>(v & 0xff);
    o += 3;
  }
  // Strict decoding: the unused low bits of the last character must be zero.
  if (rest == 2) {
    int32_t a = sym(i), b = sym(i + 1);
    if ((a | b) < 0) return std::nullopt;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12);
    // Two characters carry 12 bits, of which 8 are used, so the last 4 must be zero. "_w" decodes
    // to 0xFF, while "_x" leaves a bit set and is rejected.
    if ((v & 0xffff) != 0) return std::nullopt;
    o[0] = static_cast<char>(v >> 16);
    o += 1;
  } else if (rest == 3) {
    int32_t a = sym(i), b = sym(i + 1), c = sym(i + 2);
    if ((a | b | c) < 0) return std::nullopt;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                 (static_cast<uint32_t>(c) << 6);
    // Three characters carry 18 bits, of which 16 are used, so the last 2 bits of the third
    // character must be zero.
    if ((v & 0xff) != 0) return std::nullopt;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xff);
    o += 2;
  }
  return static_cast<size_t>(o - start);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    // Every byte is XORed into diff with no early exit, so the loop's length depends only on the
    // input size.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string hex_encode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // The high nibble comes first, so byte 0x3a becomes "3a".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::optional<std::string> try_random_hex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked, so the loop continues at the offset until n are
    // filled. EINTR is retried and any other error gives nullopt.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(r);
  }
  return hex_encode(bytes);
}

std::string random_hex(size_t n) {
  auto hex = try_random_hex(n);
  // Without a random source no secret or id can be made safely.
  if (!hex) std::abort();
  return *hex;
}

}  // namespace base
