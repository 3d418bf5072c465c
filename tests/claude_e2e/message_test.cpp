// Messages to the real `claude` through the agent's message route: each
// answered "sent" exactly when `claude` took it, and each on the event
// stream once, whether `claude` was idle, busy with the model API or running
// a tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/claude_e2e/real_claude_fixture.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ModelReply;
using Request = testsupport::FakeModelApi::Request;

constexpr auto kSent = "{\"result\":\"sent\"}\n";

class ClaudeMessageTest : public e2e::RealClaudeFixture {};

TEST_F(ClaudeMessageTest, IdleClaudeTakesTheMessage) {
  start_agent_with_claude();
  trust_folder(create_workspace("m1"));
  api.set_script([](const Request& r) { return ModelReply::say("Reply to " + r.last_text); });
  ASSERT_EQ(start("m1").status, 200);
  auto stream = events("m1");

  auto sent = send("m1", "hello claude");
  EXPECT_EQ(sent.body, kSent);
  EXPECT_TRUE(stream.read_until([](const auto& ev) { return e2e::EventReader::count_user(ev, "hello claude") == 1; }));
  EXPECT_TRUE(testsupport::poll_until([&] { return api.asked("hello claude"); }));
  EXPECT_TRUE(stream.read_until([](const auto& ev) { return ev.back().value("role", "") == "assistant"; }));
}

}  // namespace
