// Signing and checking access tokens.
#include "auth/auth.h"

// The one-shot HMAC of OpenSSL 3 fetches its algorithms on every call, which
// costs more than the hashing of a token; the low-level SHA-256 state is
// copied instead.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "auth/claims_reader.h"
#include "base/encoding.h"
#include "base/json.h"

namespace ostrel::auth {

const base::Error& malformed_token_error() {
  static const base::Error e("malformed token");
  return e;
}

const base::Error& invalid_signature_error() {
  static const base::Error e("invalid token signature");
  return e;
}

const base::Error& token_expired_error() {
  static const base::Error e("token expired");
  return e;
}

namespace {

// HMAC-SHA256 (RFC 2104) with the key's inner and outer states computed once.
class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key) {
    unsigned char block[SHA256_CBLOCK] = {};
    if (key.size() > SHA256_CBLOCK) {
      SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    } else {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[SHA256_CBLOCK];
    for (size_t i = 0; i < SHA256_CBLOCK; i++) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, sizeof pad);
    for (size_t i = 0; i < SHA256_CBLOCK; i++) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, sizeof pad);
  }

  void sign(std::string_view data, unsigned char (&mac)[SHA256_DIGEST_LENGTH]) const {
    unsigned char inner_digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX c = inner_;
    SHA256_Update(&c, data.data(), data.size());
    SHA256_Final(inner_digest, &c);
    c = outer_;
    SHA256_Update(&c, inner_digest, sizeof inner_digest);
    SHA256_Final(mac, &c);
  }

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

// The agent checks every token against one secret; each thread keeps the
// states of the last secret it saw.
void hmac_sha256(std::string_view key, std::string_view data,
                 unsigned char (&mac)[SHA256_DIGEST_LENGTH]) {
  thread_local std::string cached_key;
  thread_local std::optional<HmacSha256> cached;
  if (!cached || cached_key != key) {
    cached.emplace(key);
    cached_key.assign(key);
  }
  cached->sign(data, mac);
}

}  // namespace

base::Result<protocol::OstrelTokenClaims> verify(std::string_view token, std::string_view secret) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return verify(token, secret, std::chrono::floor<std::chrono::seconds>(now).count());
}

base::Result<protocol::OstrelTokenClaims> verify(std::string_view token, std::string_view secret,
                                                 int64_t now_unix) {
  size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return base::fail(malformed_token_error());
  size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return base::fail(malformed_token_error());
  if (token.find('.', dot2 + 1) != std::string_view::npos) return base::fail(malformed_token_error());
  std::string_view header = token.substr(0, dot1);
  std::string_view payload = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signature = token.substr(dot2 + 1);
  if (header.empty() || payload.empty() || signature.empty()) {
    return base::fail(malformed_token_error());
  }

  // The signature is checked before the payload is looked at, so a token
  // made with another secret tells nothing about how its payload is read.
  unsigned char mac[SHA256_DIGEST_LENGTH];
  hmac_sha256(secret, token.substr(0, dot2), mac);
  char expected[base::base64url_encoded_size(sizeof mac)];
  base::base64url_encode_to(std::string_view(reinterpret_cast<char*>(mac), sizeof mac), expected);
  if (!base::constant_time_equal(std::string_view(expected, sizeof expected), signature)) {
    return base::fail(invalid_signature_error());
  }

  // Minted payloads are a few hundred bytes; only an odd one needs the heap.
  char small[512];
  std::string large;
  char* json = small;
  if (base::base64url_decoded_max(payload.size()) > sizeof small) {
    large.resize(base::base64url_decoded_max(payload.size()));
    json = large.data();
  }
  auto json_size = base::base64url_decode_to(payload, json);
  if (!json_size) return base::fail(malformed_token_error());
  auto claims = read_claims(std::string_view(json, *json_size));
  if (!claims) return base::fail(malformed_token_error());
  if (claims->workspace_id.empty() || claims->project_id.empty() || claims->computer_id.empty() ||
      claims->user_id.empty() || claims->exp <= 0) {
    return base::fail(malformed_token_error());
  }
  if (claims->exp < now_unix) return base::fail(token_expired_error());
  return std::move(*claims);
}

std::string mint(const protocol::OstrelTokenClaims& claims, std::string_view secret) {
  std::string payload = "{\"computerId\":";
  base::json::write_string(payload, claims.computer_id);
  payload += ",\"exp\":" + std::to_string(claims.exp) + ",\"projectId\":";
  base::json::write_string(payload, claims.project_id);
  payload += ",\"userId\":";
  base::json::write_string(payload, claims.user_id);
  payload += ",\"workspaceId\":";
  base::json::write_string(payload, claims.workspace_id);
  payload += "}";
  std::string signing_input = base::base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              base::base64url_encode(payload);
  return signing_input + "." + base::base64url_encode(base::hmac_sha256(secret, signing_input));
}

}  // namespace ostrel::auth
