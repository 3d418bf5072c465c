// Minisign public keys and signatures, and checking a file against them.
// Both signature forms are accepted: "Ed" (the file itself signed) and "ED"
// (its BLAKE2b-512 hash signed). The trusted comment is signed too and is
// checked with the same key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::updater {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// The text of a public-key file: a comment line, then the key line.
base::Result<PublicKey> parse_public_key_file(std::string_view text);
// The configured form: base64 of the public-key file.
base::Result<PublicKey> parse_public_key(std::string_view base64_file);

// The text of a signature file: untrusted comment, signature line, trusted
// comment line, global signature line.
base::Result<Signature> parse_signature_file(std::string_view text);
// The manifest's form: base64 of the signature file.
base::Result<Signature> parse_signature(std::string_view base64_file);

// Checks `file` against `sig` made by `key`, trusted comment included. A
// legacy (not prehashed) signature needs the whole file in memory: it is
// refused for a file larger than `legacy_limit`.
base::Status verify_file(const PublicKey& key, const Signature& sig,
                         const std::filesystem::path& file, uint64_t legacy_limit);

}  // namespace ostrel::updater
