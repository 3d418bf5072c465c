// Starting the real `claude` through the agent's start route: the
// folder-trust question answered for a folder on this machine, and any other
// question left to the user, with no message typed into it.
#include <gtest/gtest.h>

#include "tests/claude_e2e/real_claude_fixture.h"
#include "tests/support/support.h"

namespace {

using testsupport::ModelReply;

class ClaudeStartTest : public e2e::RealClaudeFixture {};

// A repository `claude` has never seen: its question ("No, exit" selected)
// is answered by choosing to trust the folder, and the session takes a
// message.
TEST_F(ClaudeStartTest, AFolderNotYetTrustedIsTrustedAndReady) {
  start_agent_with_claude();
  create_workspace("t1");
  auto started = start("t1");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(session_running("t1")) << screen("t1");
  EXPECT_EQ(screen("t1").find("trust this folder"), std::string::npos) << screen("t1");
  // `claude` keeps the answer for the repository the worktree belongs to.
  const auto projects = claude_config().value("projects", base::json::Value::object());
  const std::string folder = repo.string();
  EXPECT_TRUE(projects.contains(folder) && projects[folder].value("hasTrustDialogAccepted", false))
      << projects.dump();
  EXPECT_EQ(send("t1", "first message").body, "{\"result\":\"sent\"}\n");
}

// The key in the environment that `claude` has not been told to use: the
// question stays for the user. The message route types nothing into it (an
// Enter would answer "No" for good) and says what waits.
TEST_F(ClaudeStartTest, TheApiKeyQuestionIsNotReadyAndGetsNoMessage) {
  write_claude_config(/*approve_key=*/false);
  start_agent_with_claude();
  create_workspace("k1");
  trust_folder(repo.string());
  ASSERT_EQ(start("k1").status, 200);
  ASSERT_TRUE(wait_screen("k1", "Do you want to use this API key?")) << screen("k1");

  auto refused = send("k1", "lost message");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("claude is waiting for an answer in the terminal: "
                              "\\\"Detected a custom API key in your environment\\\""),
            std::string::npos)
      << refused.body;
  EXPECT_TRUE(session_running("k1"));
  EXPECT_NE(screen("k1").find("Do you want to use this API key?"), std::string::npos);
  EXPECT_EQ(screen("k1").find("lost message"), std::string::npos);
  const auto responses = claude_config().value("customApiKeyResponses", base::json::Value());
  EXPECT_FALSE(responses.is_object() && responses.contains("rejected") && !responses["rejected"].empty())
      << responses.dump();
  EXPECT_TRUE(api.requests().empty());
}

// A workspace of the mirror: the trust question is the user's to answer, so
// it stays up, and a message (whose Enter would choose "No, exit") is
// refused without ending the session.
TEST_F(ClaudeStartTest, TheMirrorsTrustQuestionIsLeftToTheUser) {
  const std::string mirror = (root / "repo.git").string();
  testsupport::git(tmp.path(), {"clone", "--quiet", "--bare", repo.string(), mirror});
  testsupport::git(mirror, {"update-ref", "refs/remotes/origin/main", "refs/heads/main"});
  start_agent_with_claude();
  auto created = call("POST", "/workspaces", "w1", R"({"workspaceId":"w1","branch":"b-w1","baseBranch":"main"})");
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_EQ(start("w1").status, 200);
  ASSERT_TRUE(wait_screen("w1", "Yes, I trust this folder")) << screen("w1");

  auto refused = send("w1", "lost message");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("claude is waiting for an answer in the terminal: \\\"Accessing workspace:\\\""),
            std::string::npos)
      << refused.body;
  EXPECT_TRUE(session_running("w1"));
  EXPECT_NE(screen("w1").find("Yes, I trust this folder"), std::string::npos);
}

}  // namespace
