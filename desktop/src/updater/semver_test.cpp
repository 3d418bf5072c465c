// Tests of version parsing and precedence.
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace ostrel::updater {
namespace {

int cmp(const char* a, const char* b) {
  auto va = parse_version(a), vb = parse_version(b);
  EXPECT_TRUE(va && vb) << a << " " << b;
  if (!va || !vb) return 99;
  return compare_precedence(*va, *vb);
}

TEST(SemverTest, PrecedenceAgainstTheRunningVersion) {
  struct Case {
    const char* release;
    int want;  // against 0.2.0
  };
  const Case cases[] = {
      {"0.2.0", 0},          {"0.2.0+build.7", 0},  // build metadata does not count
      {"0.10.0", 1},         {"0.2.1", 1},          {"1.0.0", 1},
      {"0.1.9", -1},         {"0.2.0-rc.1", -1},    // a pre-release ranks below its release
      {"0.2.1-beta.1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp(c.release, "0.2.0"), c.want) << c.release;
}

TEST(SemverTest, PreReleaseOrder) {
  // The example chain of the semantic versioning rules, each below the next.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); i++) {
    EXPECT_EQ(cmp(chain[i], chain[i + 1]), -1) << chain[i];
    EXPECT_EQ(cmp(chain[i + 1], chain[i]), 1) << chain[i];
  }
}

TEST(SemverTest, RejectsWhatIsNoVersion) {
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.x"}) {
    EXPECT_EQ(parse_version(bad), std::nullopt) << bad;
  }
  auto v = parse_version("10.20.30-rc.1+sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "sha.5114f85");
}

}  // namespace
}  // namespace ostrel::updater
