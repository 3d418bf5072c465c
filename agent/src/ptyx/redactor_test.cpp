// The terminal output masker: masking tables, any split of the output, sequences between characters.
#include "ptyx/redactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ostrel::ptyx {
namespace {

// Feeds the pieces one at a time and returns what each call released, the
// final flush last.
std::vector<std::string> feed(Redactor& r, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(r.redact(p));
  out.push_back(r.flush());
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

// Where secrets occur in `text`, as [begin, end) ranges, overlapping
// occurrences merged into one.
std::vector<std::pair<size_t, size_t>> occurrences(const std::string& text,
                                                   const std::vector<std::string>& secrets) {
  std::vector<std::pair<size_t, size_t>> occ;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t i = text.find(s); i != std::string::npos; i = text.find(s, i + 1)) {
      occ.emplace_back(i, i + s.size());
    }
  }
  std::sort(occ.begin(), occ.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (auto [b, e] : occ) {
    if (!merged.empty() && b < merged.back().second) {
      merged.back().second = std::max(merged.back().second, e);
    } else {
      merged.emplace_back(b, e);
    }
  }
  return merged;
}

// What the Redactor looks for: short secrets whole, and every piece of
// kMinPiece characters of the longer ones.
std::vector<std::string> patterns_of(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const auto& s : secrets) {
    if (s.size() <= Redactor::kMinPiece) {
      out.push_back(s);
      continue;
    }
    for (size_t i = 0; i + Redactor::kMinPiece <= s.size(); ++i) out.push_back(s.substr(i, Redactor::kMinPiece));
  }
  return out;
}

// Masks a whole text at once the slow way: every character inside any
// occurrence of any secret becomes one "*".
std::string mask_whole(const std::string& text, const std::vector<std::string>& secrets) {
  std::string out;
  size_t cur = 0;
  for (auto [b, e] : occurrences(text, secrets)) {
    out += text.substr(cur, b - cur);
    out += std::string(e - b, '*');
    cur = e;
  }
  return out + text.substr(cur);
}

std::string stars(size_t n) { return std::string(n, '*'); }

const std::string kSecret = "sk-ant-0123456789abcdef";

// Random cases over a three-letter alphabet, so that secrets and text meet.
// Long secrets (masked by pieces) use three other letters and appear whole:
// a piece that does not begin its secret may show some characters when it
// arrives split (see MatchesPiecesOfLongSecrets).
class RandomCases {
 public:
  explicit RandomCases(unsigned seed) : rng_(seed) {}
  unsigned next() { return rng_(); }
  std::string text(size_t n, char first = 'a') {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(first + rng_() % 3);
    return s;
  }
  // Up to `most` short secrets, and now and then a long one.
  std::vector<std::string> secrets(size_t most) {
    std::vector<std::string> out;
    for (size_t i = 0, n = 1 + rng_() % most; i < n; ++i) {
      out.push_back(rng_() % 4 == 0 ? text(9 + rng_() % 6, 'x') : text(1 + rng_() % 6));
    }
    return out;
  }
  // Random text with pieces of the short secrets and whole long ones in it.
  std::string text_with_pieces(const std::vector<std::string>& secrets, size_t most_parts) {
    std::string out;
    for (size_t i = 0, n = rng_() % most_parts; i < n; ++i) {
      const std::string& s = secrets[rng_() % secrets.size()];
      size_t from = rng_() % s.size();
      if (rng_() % 2) {
        out += text(rng_() % 8);
      } else if (s.size() > Redactor::kMinPiece) {
        out += s + "a";
      } else {
        out += s.substr(from, 1 + rng_() % (s.size() - from));
      }
    }
    return out;
  }
  // The text cut into pieces of up to four bytes (some empty).
  std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < text.size();) {
      size_t len = std::min<size_t>(text.size() - i, rng_() % 5);
      pieces.push_back(text.substr(i, len));
      i += len;
    }
    return pieces;
  }

 private:
  std::mt19937 rng_;
};

TEST(RedactorTest, PassesOutputThroughWithoutSecrets) {
  Redactor r({"", ""});
  EXPECT_EQ(r.redact("sk-ant-"), "sk-ant-");  // nothing to hold back for
  EXPECT_EQ(r.flush(), "");
}

struct Case {
  const char* name;
  std::vector<std::string> secrets;
  std::vector<std::string> pieces;
  std::vector<std::string> released;  // per redact call, then the flush
};

TEST(RedactorTest, ReleasesWhatCannotBecomeASecretAtOnce) {
  const std::vector<Case> cases = {
      {"plain output is not held back", {kSecret}, {"$ ", "pwd\r\n"}, {"$ ", "pwd\r\n", ""}},
      {"a beginning before a line break is held: the next row may go on with the secret",
       {kSecret},
       {"ls\r\n", "$ "},
       {"l", "s\r\n$ ", ""}},
      {"secret inside one piece", {kSecret}, {"key=" + kSecret + "!"}, {"key=" + stars(kSecret.size()) + "!", ""}},
      {"secret split across pieces",
       {kSecret},
       {"key=sk-an", "t-0123", "456789abcdef\r\n"},
       {"key=", stars(11), stars(12) + "\r\n", ""}},
      {"secret typed one character at a time", {"abc"}, {"a", "b", "c", "d"}, {"", "", "***", "d", ""}},
      {"a beginning that turns out not to be a secret",
       {kSecret},
       {"x sk-ant-", "Z more"},
       {"x ", "sk-ant-Z more", ""}},
      {"eight characters of a longer secret are masked on their own",
       {kSecret},
       {"x sk-ant-01", "Z 3456789a"},
       {"x " + stars(9), "Z " + stars(8), ""}},
      {"a piece cut short by a cropped view",
       {kSecret},
       {"|sk-ant-0123\x1b[2;1H|", "89abcdef|"},
       {"|" + stars(11) + "\x1b[2;1H|", stars(8) + "|", ""}},
      {"a beginning held until the end is released by flush",
       {kSecret},
       {"prompt sk-ant"},
       {"prompt ", "sk-ant"}},
      {"a complete short secret that may still grow into a longer one",
       {"abc", "abcdef"},
       {"xabc", "de", "!"},
       {"x", "", "***de!", ""}},
      {"short secret completed by flush inside a longer beginning",
       {"abc", "abcdef"},
       {"xabcd"},
       {"x", "***d"}},
      {"the retry after a failed match finds a secret inside the tail",
       {"aab"},
       {"a", "a", "a", "b"},
       {"", "", "a", "***", ""}},
      {"adjacent secrets are masked one by one", {"abc", "xyz"}, {"abcxyzabc"}, {"*********", ""}},
      {"repeated and empty secrets are ignored", {"abc", "", "abc"}, {"abcabc"}, {"******", ""}},
      {"overlapping occurrences leave no byte unmasked",
       {"abcdef", "defxyz"},
       {"0abcde", "fxy", "z1"},
       {"0", "***", "******1", ""}},
      {"a longer secret that begins before a shorter one ends",
       {"abcd", "cdefgh"},
       {"abcdef", "gh!"},
       {"**", "******!", ""}},
      {"a longer secret that fails to complete after a shorter one",
       {"abcd", "cdefgh"},
       {"abcdef", "X"},
       {"**", "**efX", ""}},
      {"a secret nested in another", {"bc", "abcd"}, {"abc", "d", "bc"}, {"", "****", "**", ""}},
  };
  for (const auto& c : cases) {
    Redactor r(c.secrets);
    EXPECT_EQ(feed(r, c.pieces), c.released) << c.name;
  }
}

TEST(RedactorTest, FlushEndsTheStream) {
  Redactor r({kSecret});
  EXPECT_EQ(r.redact("a sk-ant-"), "a ");
  EXPECT_EQ(r.flush(), "sk-ant-");
  EXPECT_EQ(r.flush(), "");
  // A later piece starts afresh: the released beginning does not combine with it.
  EXPECT_EQ(r.redact("0Z"), "0Z");
  EXPECT_EQ(r.redact(kSecret), stars(kSecret.size()));
}

// A held tail goes out after a quiet time; the match in progress goes on, so
// no piece of kMinPiece characters of a secret ever shows whole.
TEST(RedactorTest, ReleasingTheHeldTailKeepsTheMatchGoing) {
  const std::optional<std::string> quiet;
  struct QuietCase {
    const char* name;
    std::vector<std::optional<std::string>> steps;  // pieces, and quiet times
    std::vector<std::string> released;              // per step, then the flush
  };
  const std::vector<QuietCase> cases = {
      {"an idle screen ending in a secret's first letter shows it",
       {"ls s", quiet, "k-ant-0123456789abcdef"},
       {"ls ", "s", stars(22), ""}},
      {"a secret typed one key at a time with quiet between shows seven characters",
       {"s", quiet, "k", quiet, "-", quiet, "a", quiet, "n", quiet, "t", quiet, "-", quiet, "0", quiet, "1"},
       {"", "s", "", "k", "", "-", "", "a", "", "n", "", "t", "", "-", "*", "", "*", ""}},
      {"a sequence cut by the release goes on as a sequence",
       {"x s\x1b[3", quiet, "1mk-ant-0 y"},
       {"x ", "s\x1b[3", "1m" + stars(7) + " y", ""}},
      {"nothing held, nothing released", {"x", quiet, quiet}, {"x", "", "", ""}},
  };
  for (const auto& c : cases) {
    Redactor r({kSecret});
    std::vector<std::string> got;
    for (const auto& step : c.steps) got.push_back(step ? r.redact(*step) : r.release_held());
    got.push_back(r.flush());
    EXPECT_EQ(got, c.released) << c.name;
  }
}

// With quiet times anywhere, each character comes out in its place, as it was
// or masked; a character outside every occurrence is never masked, and no
// occurrence shows whole.
TEST(RedactorTest, AnySplitWithQuietTimesNeverShowsAPieceWhole) {
  RandomCases random(4242);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> secrets = random.secrets(3);
    std::string text = random.text_with_pieces(secrets, 8);
    Redactor r(secrets);
    std::string got;
    for (const auto& piece : random.split(text)) {
      got += r.redact(piece);
      if (random.next() % 2) got += r.release_held();
    }
    got += r.flush();
    const std::string where = "text " + text + " secrets " + ::testing::PrintToString(secrets);
    ASSERT_EQ(got.size(), text.size()) << where;
    std::vector<bool> inside(text.size(), false);
    for (auto [b, e] : occurrences(text, patterns_of(secrets))) {
      ASSERT_NE(got.substr(b, e - b), text.substr(b, e - b)) << where;
      for (size_t i = b; i < e; ++i) inside[i] = true;
    }
    for (size_t i = 0; i < text.size(); ++i) {
      if (got[i] != text[i]) {
        ASSERT_TRUE(inside[i] && got[i] == '*') << where << " at " << i;
      }
    }
  }
}

// Any split of the output into pieces gives the same text as masking the whole
// output at once, and no piece ever carries a secret.
TEST(RedactorTest, AnySplitMasksLikeTheWholeText) {
  RandomCases random(12345);
  for (int round = 0; round < 4000; ++round) {
    std::vector<std::string> secrets = random.secrets(4);
    std::string text = random.text_with_pieces(secrets, 8);

    Redactor r(secrets);
    std::string got = join(feed(r, random.split(text)));
    std::string want = mask_whole(text, patterns_of(secrets));
    ASSERT_EQ(got, want) << "text " << text << " secrets " << ::testing::PrintToString(secrets);
  }
}

TEST(RedactorTest, BinaryBytesAndLongOutput) {
  // The secret's own NUL and escape sequence are not part of what is matched;
  // in the output they stay where they were, like any sequence inside a secret.
  std::string secret("\x00\xff\x1b[s3cr3t", 10);
  Redactor r({secret, kSecret});
  std::string chunk(100000, '\x1b');
  std::string out = r.redact(chunk + secret.substr(0, 4));
  out += r.redact(secret.substr(4) + chunk);
  out += r.flush();
  EXPECT_EQ(out, chunk + std::string("\x00*\x1b[s*****", 10) + chunk);
}

// What a terminal inserts into a secret it draws: tmux's line breaks and
// cursor moves where it wraps a long line into rows, a program's colour and
// weight changes between characters, a title string. The sequences stay, each
// character becomes a "*" in its place.
TEST(RedactorTest, MatchesSecretsAcrossWhatATerminalInsertsIntoThem) {
  const std::string secret = "abcdef";
  const std::string many_sgr = [] {
    std::string s;
    for (size_t i = 0; i * 4 <= Redactor::kMaxGap; ++i) s += "\x1b[1m";
    return s;
  }();
  const std::vector<Case> cases = {
      {"wrapped into two rows by a line break",
       {secret},
       {"$ echo abc", "\r\ndef ok"},
       {"$ echo ", "***\r\n*** ok", ""}},
      {"rows drawn with a cursor move between them",
       {secret},
       {"ab\x1b[5;1Hcdef\x1b[K!"},
       {"**\x1b[5;1H****\x1b[K!", ""}},
      {"a colour change between every character",
       {secret},
       {"a\x1b[1mb\x1b[22mc\x1b[38;5;196md\x1b[0me\x1b[4mf\x1b[24m."},
       {"*\x1b[1m*\x1b[22m*\x1b[38;5;196m*\x1b[0m*\x1b[4m*\x1b[24m.", ""}},
      {"a title string and charset switch inside",
       {secret},
       {"abc\x1b]0;x:1\x07\x1b(Bd\x1b]2;y\x1b\\ef"},
       {"***\x1b]0;x:1\x07\x1b(B*\x1b]2;y\x1b\\**", ""}},
      {"an escape sequence split between pieces", {secret}, {"ab\x1b[3", "1mcdef"}, {"", "**\x1b[31m****", ""}},
      {"a character drawn between the pieces is no secret",
       {secret},
       {"abc\r\nX def"},
       {"abc\r\nX def", ""}},
      {"a beginning followed by sequences is held with them",
       {secret},
       {"x abc\x1b[0m\r\n"},
       {"x ", "abc\x1b[0m\r\n"}},
      {"too long a gap ends the secret in progress",
       {secret},
       {"abc" + many_sgr, "def"},
       {"abc" + many_sgr, "def", ""}},
      {"a gap just within the limit does not",
       {secret},
       {"abc" + std::string(Redactor::kMaxGap, '\r'), "def"},
       {"", "***" + std::string(Redactor::kMaxGap, '\r') + "***", ""}},
      {"multi-byte characters are drawn", {"k\xc3\xa9y"}, {"k\x1b[1m\xc3\xa9", "y!"}, {"", "*\x1b[1m**!", ""}},
      {"a wide character takes two cells", {"k\xe5\xaf\x86y"}, {"<k\xe5\xaf\x86y>"}, {"<****>", ""}},
      {"a combining mark takes none", {"ke\xcc\x81y"}, {"<ke\xcc\x81y>"}, {"<***>", ""}},
      {"occurrences overlapping across a break are masked whole",
       {"abcd", "cdef"},
       {"ab\r\ncd\r\nef"},
       {"**\r\n**\r\n**", ""}},
  };
  for (const auto& c : cases) {
    Redactor r(c.secrets);
    EXPECT_EQ(feed(r, c.pieces), c.released) << c.name;
  }
}

// Any run of eight or more characters of a longer secret is masked; only a
// secret's beginning is held back, so a piece from its middle that arrives
// split shows its first characters.
TEST(RedactorTest, MatchesPiecesOfLongSecrets) {
  const std::vector<Case> cases = {
      {"a piece in one piece of output", {kSecret}, {"x 3456789abc y"}, {"x " + stars(10) + " y", ""}},
      {"a piece split after its beginning", {kSecret}, {"x 345", "6789abc y"}, {"x 345", stars(7) + " y", ""}},
      {"the secret's own beginning split is held", {kSecret}, {"x sk-an", "t-01 y"}, {"x ", stars(9) + " y", ""}},
      {"seven characters are not a piece", {kSecret}, {"x 3456789 y"}, {"x 3456789 y", ""}},
      {"a piece that goes on in later output is masked as it comes",
       {kSecret},
       {"x sk-ant-0123", "456", "789ab y"},
       {"x " + stars(11), "***", "***** y", ""}},
  };
  for (const auto& c : cases) {
    Redactor r(c.secrets);
    EXPECT_EQ(feed(r, c.pieces), c.released) << c.name;
  }
}

// As AnySplitMasksLikeTheWholeText, with sequences and line breaks between
// the characters: the result equals masking the drawn characters and keeping
// every sequence in place.
TEST(RedactorTest, AnySplitWithSequencesMasksTheDrawnCharacters) {
  const std::vector<std::string> inserts = {"\r\n", "\x1b[1m", "\x1b[0m", "\x1b[12;1H", "\x1b]0;t\x07",
                                            "\x1b(B", "\b", "\x1b[K"};
  RandomCases random(777);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> secrets = random.secrets(3);
    // The text, and for each drawn character its offset in it: random
    // characters and pieces of the secrets, with sequences between them.
    std::string chars = random.text_with_pieces(secrets, 6);
    std::string text;
    std::string drawn;
    std::vector<size_t> at;
    for (char c : chars) {
      if (random.next() % 3 == 0) text += inserts[random.next() % inserts.size()];
      at.push_back(text.size());
      drawn += c;
      text += c;
    }
    // Mask the drawn characters the slow way, keeping every sequence.
    auto merged = occurrences(drawn, patterns_of(secrets));
    std::string want;
    size_t d = 0;  // the next drawn character
    size_t k = 0;  // the first occurrence that does not end before it
    for (size_t i = 0; i < text.size(); ++i) {
      if (d == at.size() || at[d] != i) {
        want += text[i];
        continue;
      }
      while (k < merged.size() && merged[k].second <= d) ++k;
      bool inside = k < merged.size() && merged[k].first <= d;
      if (!inside) {
        want += text[i];
      } else {
        want += '*';
      }
      ++d;
    }

    Redactor r(secrets);
    std::string got = join(feed(r, random.split(text)));
    ASSERT_EQ(got, want) << "text " << ::testing::PrintToString(text) << " secrets "
                         << ::testing::PrintToString(secrets);
  }
}

}  // namespace
}  // namespace ostrel::ptyx
