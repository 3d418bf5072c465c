// Tests of cleaning terminal output and finding the address and token in it.
#include "claude_login/text.h"

#include <gtest/gtest.h>

namespace ostrel::claude_login {
namespace {

const std::string kPrefix = "sk-ant-oat01-";

TEST(StripAnsiTest, RemovesSequencesAndKeepsText) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\x1b]0;title\x07" "b", "ab"},             // OSC ended by BEL
      {"a\x1b]8;;http://x\x1b\\b", "ab"},          // OSC ended by ESC backslash
      {"a\x1b]0;open", "a]0;open"},                // unended OSC loses only its ESC
      {"\x1b[1;32mgreen\x1b[0m", "green"},         // SGR
      {"\x1b[?25l\x1b[2J\x1b[H", ""},              // private mode, clear, home
      {"x\x1b[<5mY", "x[<5mY"},                    // "<" is no parameter: only ESC goes
      {"x\x1b[1:2mY", "x[1:2mY"},
      {"\x1b(Bx\x1b)0y\x1b=z\x1b>", "xyz"},        // charset designation, keypad modes
      {"t\tl\nc\r.", "t\tl\nc\r."},                // tab, LF, CR stay
      {std::string("a\x00\x01\x07\x08\x0b\x0c\x0e\x1f" "b", 11), "ab"},
      {"del\x7f é", "del\x7f é"},                  // DEL and non-ASCII stay
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(FindAuthorizeUrlTest, EndsAtTheFirstCharacterOutsideTheSet) {
  const std::string url = "https://claude.ai/oauth/authorize?code=true&x=%2F[a]@!$'()*+,;=~#f";
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"go to " + url + " now", url},
      {url + "\"q", url},
      {url + "\nnext", url},
      {url + "<x", url},
      {url + "é", url},
      {"https://claude.ai/", std::nullopt},         // nothing after the slash
      {"https://claudexai/abc", std::nullopt},      // the dot is a dot only
      {"http://claude.ai/abc", std::nullopt},
      {"first https://claude.ai/a then https://claude.ai/b", "https://claude.ai/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_authorize_url(c.in), c.want) << c.in;
}

TEST(FindAuthorizeUrlTest, AddressCutByEscapeSequencesIsWholeAfterCleaning) {
  std::string drawn = "\x1b[1mhttps://claude.ai/oauth/\x1b[0m\x1b]8;;x\x07" "authorize?a=1\x1b[22m&b=2 ";
  EXPECT_EQ(find_authorize_url(drawn), "https://claude.ai/oauth/");
  EXPECT_EQ(find_authorize_url(strip_ansi(drawn)), "https://claude.ai/oauth/authorize?a=1&b=2");
}

TEST(FindTokenTest, NeedsTwentyCharactersAfterThePrefix) {
  EXPECT_EQ(find_token("t " + kPrefix + std::string(19, 'a') + " x"), std::nullopt);
  EXPECT_EQ(find_token("t " + kPrefix + std::string(20, 'a') + " x"), kPrefix + std::string(20, 'a'));
  std::string long_token = kPrefix + "AZaz09_-" + std::string(60, 'q');
  EXPECT_EQ(find_token(long_token + ".rest"), long_token);
  EXPECT_EQ(find_token("sk-ant-oat02-" + std::string(30, 'a')), std::nullopt);
}

TEST(RedactTokensTest, MasksFromTenCharactersOn) {
  std::string t19 = kPrefix + std::string(19, 'b');  // too short for find_token, still masked
  std::string t9 = kPrefix + std::string(9, 'c');
  std::string text = "a " + t19 + " b " + t9 + " c";
  EXPECT_EQ(redact_tokens(text), "a <redacted token> b " + t9 + " c");
  EXPECT_EQ(redact_tokens_counted(text),
            "a <REDACTED token, " + std::to_string(t19.size()) + " chars> b " + t9 + " c");
  EXPECT_EQ(redact_tokens_counted(t19 + t19), "<REDACTED token, 64 chars>");  // one run
}

TEST(DecodeLossyTest, OneReplacementPerInvalidSequence) {
  struct Case {
    std::string in, want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain é €", "plain é €"},
      {"a\xe2\x82", "a" + r},         // cut after two bytes of three
      {"\xac" "b", r + "b"},          // the rest of a cut character
      {"\xff\xfe", r + r},
      {"\xed\xa0\x80", r + r + r},    // surrogates are never valid
      {"\xf0\x9f\x98", r},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_lossy(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace ostrel::claude_login
