#include "server/redactor.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ostrel::server {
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

// Masks a whole text at once the slow way: every byte inside any occurrence of
// any secret is covered; overlapping occurrences make one "***", separate ones
// (adjacent included) one each.
std::string mask_whole(const std::string& text, const std::vector<std::string>& secrets) {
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
  std::string out;
  size_t cur = 0;
  for (auto [b, e] : merged) {
    out += text.substr(cur, b - cur);
    out += "***";
    cur = e;
  }
  return out + text.substr(cur);
}

const std::string kSecret = "sk-ant-0123456789abcdef";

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
      {"plain output is not held back", {kSecret}, {"$ ", "ls\r\n"}, {"$ ", "ls\r\n", ""}},
      {"secret inside one piece", {kSecret}, {"key=" + kSecret + "!"}, {"key=***!", ""}},
      {"secret split across pieces",
       {kSecret},
       {"key=sk-an", "t-0123", "456789abcdef\r\n"},
       {"key=", "", "***\r\n", ""}},
      {"secret typed one character at a time", {"abc"}, {"a", "b", "c", "d"}, {"", "", "***", "d", ""}},
      {"a beginning that turns out not to be a secret",
       {kSecret},
       {"x sk-ant-01", "Z more"},
       {"x ", "sk-ant-01Z more", ""}},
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
       {"0", "***", "1", ""}},
      {"a longer secret that begins before a shorter one ends",
       {"abcd", "cdefgh"},
       {"abcdef", "gh!"},
       {"***", "!", ""}},
      {"a longer secret that fails to complete after a shorter one",
       {"abcd", "cdefgh"},
       {"abcdef", "X"},
       {"***", "efX", ""}},
      {"a secret nested in another", {"bc", "abcd"}, {"abc", "d", "bc"}, {"", "***", "***", ""}},
  };
  for (const auto& c : cases) {
    Redactor r(c.secrets);
    EXPECT_EQ(feed(r, c.pieces), c.released) << c.name;
  }
}

TEST(RedactorTest, FlushEndsTheStream) {
  Redactor r({kSecret});
  EXPECT_EQ(r.redact("a sk-ant-0"), "a ");
  EXPECT_EQ(r.flush(), "sk-ant-0");
  EXPECT_EQ(r.flush(), "");
  // A later piece starts afresh: the released beginning does not combine with it.
  EXPECT_EQ(r.redact("123456789abcdef"), "123456789abcdef");
  EXPECT_EQ(r.redact(kSecret), "***");
}

// Any split of the output into pieces gives the same text as masking the whole
// output at once, and no piece ever carries a secret.
TEST(RedactorTest, AnySplitMasksLikeTheWholeText) {
  std::mt19937 rng(12345);
  auto random_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 3);
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> secrets;
    size_t count = 1 + rng() % 4;
    for (size_t i = 0; i < count; ++i) secrets.push_back(random_text(1 + rng() % 6));
    std::string text = random_text(rng() % 60);

    std::vector<std::string> pieces;
    for (size_t i = 0; i < text.size();) {
      size_t len = std::min<size_t>(text.size() - i, rng() % 5);
      pieces.push_back(text.substr(i, len));
      i += len;
    }
    Redactor r(secrets);
    std::string got = join(feed(r, pieces));
    std::string want = mask_whole(text, secrets);
    ASSERT_EQ(got, want) << "text " << text << " secrets " << ::testing::PrintToString(secrets);
  }
}

TEST(RedactorTest, BinaryBytesAndLongOutput) {
  std::string secret("\x00\xff\x1b[s3cr3t", 10);
  Redactor r({secret, kSecret});
  std::string chunk(100000, '\x1b');
  std::string out = r.redact(chunk + secret.substr(0, 4));
  out += r.redact(secret.substr(4) + chunk);
  out += r.flush();
  EXPECT_EQ(out, chunk + "***" + chunk);
}

}  // namespace
}  // namespace ostrel::server
