// A session's coding agent that goes its own way, through the agent binary
// with the stand-in `claude`: one that dies ends its summary, and one whose
// conversation is cleared in the terminal is followed into the new one.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "tests/e2e/agent_fixture.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testsupport::poll_until;

class SessionEndTest : public e2e::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    start_agent(testsupport::path_with_fake_claude());
  }

  void create(const std::string& id, const std::string& folder) {
    auto created = call("POST", "/workspaces", id,
                        Value{{"workspaceId", id}, {"branch", "b-" + id}, {"repoPath", folder}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
  }
  Value summary(const std::string& id) { return json(call("GET", "/workspaces/" + id + "/summary", id)); }
  void type(const std::string& id, const std::string& text) {
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "=ws-" + id + ":", "-l", text}));
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "=ws-" + id + ":", "Enter"}));
  }
};

TEST_F(SessionEndTest, ACodingAgentThatEndsByItselfEndsTheSummary) {
  struct Case {
    std::string id;
    bool crash;  // killed, else "/exit" typed in the terminal
  } cases[] = {{"k1", true}, {"k2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    create(c.id, repo.string());
    ASSERT_EQ(call("POST", "/workspaces/" + c.id + "/start", c.id).status, 200);
    EXPECT_EQ(summary(c.id)["state"], "running");
    if (c.crash) {
      std::string pid;
      ASSERT_TRUE(tmux.run({"display-message", "-p", "-t", "=ws-" + c.id + ":", "#{pane_pid}"}, &pid));
      ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    } else {
      type(c.id, "/exit");
    }
    ASSERT_TRUE(poll_until([&] { return summary(c.id)["state"] == "exited"; })) << summary(c.id).dump();
    const Value ended = summary(c.id);
    EXPECT_TRUE(ended["endedAt"].is_string()) << ended.dump();
    // Ended: the duration stands still.
    EXPECT_EQ(summary(c.id)["duration"], ended["duration"]);
    // Started again, it runs afresh.
    ASSERT_EQ(call("POST", "/workspaces/" + c.id + "/start", c.id).status, 200);
    EXPECT_EQ(summary(c.id)["state"], "running");
    EXPECT_TRUE(summary(c.id)["endedAt"].is_null());
  }
}

// The stand-in, like `claude`, goes on in a new transcript after "/clear".
TEST_F(SessionEndTest, AClearedConversationIsFollowedWithGrowingIds) {
  const fs::path plain = tmp.path() / "plain folder";
  fs::create_directories(plain);
  struct Case {
    std::string id, folder;
  } cases[] = {{"w1", repo.string()}, {"p1", plain.string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    create(c.id, c.folder);
    ASSERT_EQ(call("POST", "/workspaces/" + c.id + "/start", c.id).status, 200);
    const std::string message = "/workspaces/" + c.id + "/message";
    ASSERT_EQ(call("POST", message, c.id, R"({"content":"before"})").status, 200);
    auto before = events_after(c.id, 0, [](const auto& ev) { return user_event(ev, "before") > 0; });
    int64_t last = 0;
    for (const auto& [id, v] : before) last = std::max(last, id);
    ASSERT_GT(last, 0);

    type(c.id, "/clear");
    // The message after it is confirmed in the new transcript.
    auto sent = call("POST", message, c.id, R"({"content":"after"})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    auto resumed = events_after(c.id, last, [](const auto& ev) { return user_event(ev, "after") > 0; });
    EXPECT_GT(user_event(resumed, "after"), last);
    EXPECT_EQ(user_event(resumed, "before"), -1);
    for (const auto& [id, v] : resumed) EXPECT_GT(id, last) << v.dump();

    // After a restart of the agent, a client resuming with an id of the new
    // transcript gets only what followed it.
    const int64_t after_id = user_event(resumed, "after");
    start_agent(testsupport::path_with_fake_claude());
    ASSERT_EQ(call("POST", message, c.id, R"({"content":"later"})").status, 200);
    auto later = events_after(c.id, after_id, [](const auto& ev) { return user_event(ev, "later") > 0; });
    EXPECT_GT(user_event(later, "later"), after_id);
    EXPECT_EQ(user_event(later, "after"), -1);
  }
}

}  // namespace
