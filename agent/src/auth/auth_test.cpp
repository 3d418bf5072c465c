// Tests of token minting and checking: signatures, expiry, malformed tokens.
#include "auth/auth.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace ostrel::auth {
namespace {

// Sixty-four characters, exactly one SHA-256 block, so the HMAC takes them as the key block
// directly; only a key longer than 64 bytes is hashed first.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1700000000;

// Signs arbitrary header and payload texts, for payloads the minter never makes.
std::string sign(std::string_view header_b64, std::string_view payload_json,
                 std::string_view secret = kSecret) {
  // The header goes in as given, not encoded, so a case can put text there that is not base64url;
  // the signature covers both parts exactly as they appear in the token.
  std::string input = std::string(header_b64) + "." + base::base64url_encode(payload_json);
  return input + "." + base::base64url_encode(base::hmac_sha256(secret, input));
}

const std::string kHeader = base::base64url_encode(R"({"alg":"HS256","typ":"JWT"})");

// The keys come in another order than mint's, and `exp` is pasted raw, so a case can make it a
// fraction, a string or negative; an empty `user` drops that member along with its comma.
std::string payload_with(std::string_view exp, std::string_view user = R"("userId":"desktop")") {
  return std::string(R"({"workspaceId":"ws1","projectId":"p","computerId":"c",)") +
         std::string(user) + (user.empty() ? "" : ",") + "\"exp\":" + std::string(exp) + "}";
}

protocol::OstrelTokenClaims claims(int64_t exp) {
  return {.workspace_id = "ws1", .project_id = "p", .computer_id = "c", .user_id = "desktop", .exp = exp};
}

TEST(Verify, AcceptsTokenUpToAndIncludingItsExpirySecond) {
  std::string token = mint(claims(kNow), kSecret);
  auto ok = verify(token, kSecret, kNow);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->workspace_id, "ws1");
  EXPECT_EQ(ok->user_id, "desktop");
  EXPECT_EQ(ok->exp, kNow);

  // verify refuses only when exp is below the time, so the expiry second itself passes and the
  // second after it fails.
  auto late = verify(token, kSecret, kNow + 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is(token_expired_error()));
  EXPECT_EQ(late.error().message(), "token expired");
}

TEST(Verify, ReadsTheWallClock) {
  // Sixty seconds either way keeps the outcome the same if the second turns between this reading
  // and the one verify takes.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(verify(mint(claims(now + 60), kSecret), kSecret).has_value());
  EXPECT_TRUE(verify(mint(claims(now - 60), kSecret), kSecret).error().is(token_expired_error()));
}

TEST(Verify, Failures) {
  std::string good = mint(claims(kNow + 60), kSecret);
  // The last dot splits the signature from the signed part, header and payload.
  std::string head_and_payload = good.substr(0, good.rfind('.'));
  std::string sig = good.substr(good.rfind('.') + 1);
  // verify compares the signature text with the unpadded encoding, so even one '=' gives a
  // signature failure, not a malformed token.
  std::string padded_sig = sig + "=";
  std::string std_b64_sig = sig;
  for (char& c : std_b64_sig) c = c == '-' ? '+' : c == '_' ? '/' : c;

  struct Case {
    const char* name;
    std::string token;
    const base::Error& want;
  };
  // The signature is checked after the three-part split and before the payload is decoded, so each
  // case fails at the first check that catches it: "other secret, garbage payload" is a signature
  // error although its payload is not JSON.
  const Case cases[] = {
      {"empty", "", malformed_token_error()},
      {"two parts", head_and_payload, malformed_token_error()},
      {"four parts", good + ".x", malformed_token_error()},
      {"trailing dot", good + ".", malformed_token_error()},
      {"empty header", "." + good.substr(good.find('.') + 1), malformed_token_error()},
      {"empty payload", kHeader + ".." + sig, malformed_token_error()},
      {"other secret", mint(claims(kNow + 60), "other"), invalid_signature_error()},
      {"other secret, garbage payload", sign(kHeader, "not json", "other"), invalid_signature_error()},
      {"signature with padding", head_and_payload + "." + padded_sig, invalid_signature_error()},
      {"signature one character short", head_and_payload + "." + sig.substr(1), invalid_signature_error()},
      {"payload altered after signing", kHeader + "." + base::base64url_encode(payload_with("99999999999")) + "." + sig,
       invalid_signature_error()},
      {"payload not base64url", [] {
         // '+' and '/' lie outside base64url; the signature is made over these exact bytes, so it
         // passes and the decode is what fails.
         std::string input = kHeader + ".a+b/";
         return input + "." + base::base64url_encode(base::hmac_sha256(kSecret, input));
       }(), malformed_token_error()},
      {"payload not JSON", sign(kHeader, "not json"), malformed_token_error()},
      {"payload followed by more", sign(kHeader, payload_with("1800000000") + "{}"), malformed_token_error()},
      {"userId missing", sign(kHeader, payload_with("1800000000", "")), malformed_token_error()},
      {"userId empty", sign(kHeader, payload_with("1800000000", R"("userId":"")")), malformed_token_error()},
      {"userId null", sign(kHeader, payload_with("1800000000", R"("userId":null)")), malformed_token_error()},
      {"exp 0", sign(kHeader, payload_with("0")), malformed_token_error()},
      {"exp negative", sign(kHeader, payload_with("-5")), malformed_token_error()},
      {"exp fraction", sign(kHeader, payload_with("1800000000.5")), malformed_token_error()},
      {"exp string", sign(kHeader, payload_with(R"("1800000000")")), malformed_token_error()},
      {"expired", mint(claims(kNow - 1), kSecret), token_expired_error()},
  };
  for (const auto& c : cases) {
    auto r = verify(c.token, kSecret, kNow);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is(c.want)) << c.name << ": got " << r.error().message();
  }
}

// verify never decodes the header, matches claim names in any case, skips unknown keys and leaves
// scope such as a workspace of "*" to its callers, so each of these passes.
TEST(Verify, Acceptances) {
  struct Case {
    const char* name;
    std::string token;
  };
  const Case cases[] = {
      {"header that is not base64url", sign("%%%", payload_with("1800000000"))},
      {"header that is not JSON", sign(base::base64url_encode("nope"), payload_with("1800000000"))},
      {"extra keys and other capitals",
       sign(kHeader, R"({"WORKSPACEID":"ws1","projectid":"p","computerId":"c","userId":"u","exp":1800000000,"iat":1})")},
      {"white space around the payload", sign(kHeader, " " + payload_with("1800000000") + "\n")},
      {"listing scope", mint({.workspace_id = "*", .project_id = "p", .computer_id = "c", .user_id = "u", .exp = kNow}, kSecret)},
  };
  for (const auto& c : cases) {
    auto r = verify(c.token, kSecret, kNow);
    EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
  }
}

// Payloads past 512 bytes decode on the heap (the payload here is 83 bytes
// plus the project id); both sides of the boundary read the same.
TEST(Verify, LongPayloadsReadWhole) {
  // With the 83 bytes around the project id, 429 and 430 put the JSON at 512 and 513 bytes, the
  // edge of verify's stack buffer; 300 and 2000 lie well inside it and well past it.
  for (size_t n : {300u, 429u, 430u, 2000u}) {
    std::string project(n, 'p');
    auto r = verify(mint({.workspace_id = "ws1", .project_id = project, .computer_id = "c", .user_id = "u", .exp = kNow},
                         kSecret),
                    kSecret, kNow);
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error().message();
    EXPECT_EQ(r->project_id, project);
    EXPECT_EQ(r->user_id, "u");
  }
}

TEST(Verify, SecretIsTheTextNotTheBytesItSpells) {
  std::string token = mint(claims(kNow), "00ff");
  EXPECT_TRUE(verify(token, "00ff", kNow).has_value());
  // The explicit length keeps the leading zero byte; this two-byte key differs from the four
  // characters "00ff", so the signature fails.
  EXPECT_TRUE(verify(token, std::string("\x00\xff", 2), kNow).error().is(invalid_signature_error()));
}

TEST(Mint, WritesSortedKeysUnderTheFixedHeader) {
  std::string token = mint(claims(7), kSecret);
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  std::string payload = token.substr(token.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  // Sorted keys, no spaces and exp as a bare integer: the plain form the claims reader takes
  // without the general JSON reader.
  EXPECT_EQ(*base::base64url_decode(payload),
            R"({"computerId":"c","exp":7,"projectId":"p","userId":"desktop","workspaceId":"ws1"})");
}

}  // namespace
}  // namespace ostrel::auth
