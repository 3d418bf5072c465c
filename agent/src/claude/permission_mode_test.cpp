// Tests of permission-mode parsing.
#include "claude/permission_mode.h"

#include <gtest/gtest.h>

namespace ostrel::claude {
namespace {

TEST(ParsePermissionModeTest, AcceptsExactlyTheFourModesAndNone) {
  for (const char* ok : {"", "default", "acceptEdits", "plan", "bypassPermissions"}) {
    auto m = parse_permission_mode(ok);
    ASSERT_TRUE(m) << ok;
    EXPECT_EQ(*m, ok);
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const Case refused[] = {
      {"acceptedits", R"(unknown permission mode "acceptedits")"},
      {"Plan", R"(unknown permission mode "Plan")"},
      {" plan", R"(unknown permission mode " plan")"},
      {"auto", R"(unknown permission mode "auto")"},
      {"plan\n", R"(unknown permission mode "plan\n")"},
  };
  for (const auto& c : refused) {
    auto m = parse_permission_mode(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ostrel::claude
