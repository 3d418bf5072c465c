// Tests of the encodings against known vectors.
#include "base/encoding.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/utf8.h"

namespace {

TEST(Base64Url, RoundTripAndStrictness) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    auto enc = base::base64url_encode(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = base::base64url_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base::base64url_encode("\xfb\xff"), "-_8");
  for (std::string bad : {"Zm9v=", "Zm+v", "Zm/v", "Z", "Zh"}) {
    EXPECT_FALSE(base::base64url_decode(bad)) << bad;  // "Zh": non-zero trailing bits
  }
}

TEST(Hmac, Rfc4231Case2) {
  auto mac = base::hmac_sha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(base::hex_encode(mac),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Secrets, ConstantTimeEqualAndRandomHex) {
  EXPECT_TRUE(base::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(base::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(base::constant_time_equal("abc", "abcd"));
  auto a = base::random_hex(32), b = base::random_hex(32);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Errors, WrapKeepsSentinel) {
  static const base::Error kSentinel("bypass refused");
  base::Error wrapped = base::wrapf(kSentinel, "create ws: {}", kSentinel.message());
  base::Error twice = wrapped.prefixed("outer");
  EXPECT_EQ(twice.message(), "outer: create ws: bypass refused");
  EXPECT_TRUE(twice.is(kSentinel));
  EXPECT_FALSE(base::Error("bypass refused").is(kSentinel));
}

TEST(Errors, QuoteLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c\n", R"("a\"b\\c\n")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      // ASCII controls as \x, the C1 controls as \u.
      {std::string("\0\x1b[31m\x7f", 7), R"("\x00\x1b[31m\x7f")"},
      {"\u0080\u009f", R"("\u0080\u009f")"},
      // Letters, marks, numbers, punctuation and symbols of any script stay.
      {"h\u00e9 \u65e5\u672c e\u0301 \u00bd \u2014 \u20ac \U0001f600 \ufffd",
       "\"h\u00e9 \u65e5\u672c e\u0301 \u00bd \u2014 \u20ac \U0001f600 \ufffd\""},
      // Every space but the ASCII one, and invisible format characters.
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u2000\u2007\u200a\u3000\u205f\u1680", R"("\u2000\u2007\u200a\u3000\u205f\u1680")"},
      {"\u00ad\u200b\u200e\u202e\u2066\ufeff", R"("\u00ad\u200b\u200e\u202e\u2066\ufeff")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      // Private use, unassigned, and beyond the basic plane.
      {"\ue000\u0378\ufffe", R"("\ue000\u0378\ufffe")"},
      {"\U000e0001\U000f0000\U0010ffff", R"("\U000e0001\U000f0000\U0010ffff")"},
      // Bytes that are no UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"\xe6\x97", R"("\xe6\x97")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(base::quote(tc.in), tc.want);
  }
}

TEST(Utf8, CompletePrefixAndCut) {
  struct Case {
    std::string s;
    size_t complete;
  } cases[] = {
      {"abc", 3},
      {"a\xe2\x82", 1},        // euro sign cut after two bytes
      {"a\xe2\x82\xac", 4},
      {"a\xf0\x9f", 1},        // emoji cut
      {"a\xc3", 1},
      {"a\xff", 2},            // can never complete: pass it on
      {"a\x80", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utf8_complete_prefix(c.s), c.complete) << c.s;
  std::string euros = "\xe2\x82\xac\xe2\x82\xac";
  EXPECT_EQ(base::utf8_cut(euros, 4), 3u);
  EXPECT_EQ(base::utf8_cut(euros, 3), 3u);
  EXPECT_EQ(base::utf8_cut(euros, 2), 0u);
  EXPECT_EQ(base::utf8_cut(euros, 10), 6u);
}

}  // namespace
