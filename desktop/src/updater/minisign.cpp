// Reading minisign keys and signatures and verifying files with libsodium.
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "updater/fetch.h"

namespace ostrel::updater {
namespace {

// Line prefixes of the key and signature files; the trusted one includes the space after the
// colon, which is not part of the comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Decodes standard base64 after trimming ASCII space; nullopt unless every remaining character is
// consumed.
std::optional<std::string> base64_decode(std::string_view text) {
  text = base::trim_ascii_space(text);
  // Room for the largest output: each 4 characters give at most 3 bytes, so 56 characters give at
  // most 42 bytes, plus slack.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits on "\n" and drops one trailing "\r", so CRLF files parse too; a final newline adds no
// empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Copies exactly N bytes; the length checks on each decoded line make every view passed in at
// least N long.
template <size_t N>
void copy_bytes(std::array<uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

base::Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 2 || !ls[0].starts_with(kUntrusted)) {
    return base::fail("public key: not a minisign public-key file");
  }
  auto raw = base64_decode(ls[1]);
  // The key line decodes to 42 bytes: a 2-byte algorithm tag, the 8-byte key id at offset 2 and
  // the 32-byte Ed25519 key at offset 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return base::fail("public key: key line is not an Ed25519 minisign key");
  }
  PublicKey k;
  copy_bytes(k.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(k.key, std::string_view(*raw).substr(10, 32));
  return k;
}

base::Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return base::fail("public key: not base64");
  return parse_public_key_file(*file);
}

base::Result<Signature> parse_signature_file(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted)) {
    return base::fail("signature: not a minisign signature file");
  }
  auto raw = base64_decode(ls[1]);
  // 74 bytes: a 2-byte algorithm tag, the 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  if (!raw || raw->size() != 74) return base::fail("signature: bad signature line");
  Signature s;
  std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") {
    s.prehashed = true;
  } else if (alg != "Ed") {
    return base::fail("signature: unknown algorithm");
  }
  copy_bytes(s.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(s.signature, std::string_view(*raw).substr(10, 64));
  // The text after "trusted comment: ", which the global signature covers.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64_decode(ls[3]);
  if (!global || global->size() != 64) return base::fail("signature: bad global signature line");
  copy_bytes(s.global_signature, *global);
  return s;
}

base::Result<Signature> parse_signature(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return base::fail("signature: not base64");
  return parse_signature_file(*file);
}

base::Status verify_file(const PublicKey& key, const Signature& sig,
                         const std::filesystem::path& file, uint64_t legacy_limit) {
  if (sodium_init() < 0) return base::fail("verify signature: libsodium could not start");
  // Key ids are compared first, so a signature from another key fails with its own message before
  // any hashing.
  if (sig.key_id != key.key_id) {
    return base::fail("verify signature: made with another key than the configured one");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::fail("verify signature: cannot open " + file.string());
  std::vector<unsigned char> message;
  if (sig.prehashed) {
    crypto_generichash_state st;
    // An unkeyed BLAKE2b hash at its 64-byte maximum, taken over the file in 64 KiB chunks.
    crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    // read() fails on the final short chunk but gcount() still holds its bytes, so the loop takes
    // them before stopping.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<size_t>(in.gcount()));
    }
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&st, message.data(), message.size());
  } else {
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    // A file whose size cannot be read is refused with the same message; a 100002-byte file
    // against a 100001-byte limit is refused too.
    if (ec || size > legacy_limit) {
      return base::fail("verify signature: a legacy signature covers at most " + size_text(legacy_limit));
    }
    message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Only bad() counts here: the prehashed loop always ends with eofbit and failbit set.
  if (in.bad()) return base::fail("verify signature: cannot read " + file.string());
  if (crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return base::fail("verify signature: the package does not match its signature");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return base::fail("verify signature: the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace ostrel::updater
