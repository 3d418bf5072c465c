// The one git runner as git itself sees it: the agent's settings win, and
// the configuration a user's environment already carries stays.
#include "workspace/git.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace ostrel::workspace {
namespace {

TEST(GitRunner, AgentSettingsComeAfterTheUsersOwn) {
  testsupport::TempDir tmp;
  testsupport::init_repo(tmp.path());
  testsupport::git(tmp.path(), {"config", "core.hooksPath", "mine"});
  auto ctx = base::Context::background();
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string user_setting;  // what git reads for user.setting
  };
  const std::vector<Case> cases = {
      {"none given", {}, ""},
      {"two given", {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=user.setting", "GIT_CONFIG_VALUE_0=a",
                     "GIT_CONFIG_KEY_1=user.setting", "GIT_CONFIG_VALUE_1=b"}, "b"},
      {"the last count counts", {"GIT_CONFIG_COUNT=5", "GIT_CONFIG_KEY_0=user.setting", "GIT_CONFIG_VALUE_0=a",
                                 "GIT_CONFIG_COUNT=1"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = base::env_with(base::environ_list(), c.env);
    auto hooks = run_git(ctx, env, tmp.str(), {"config", "--get", "core.hooksPath"});
    EXPECT_EQ(hooks.out, "/dev/null\n") << hooks.err;
    auto monitor = run_git(ctx, env, tmp.str(), {"config", "--get", "core.fsmonitor"});
    EXPECT_EQ(monitor.out, "false\n") << monitor.err;
    auto user = run_git(ctx, env, tmp.str(), {"config", "--get", "user.setting"});
    EXPECT_EQ(user.out, c.user_setting.empty() ? "" : c.user_setting + "\n") << user.err;
  }
}

}  // namespace
}  // namespace ostrel::workspace
