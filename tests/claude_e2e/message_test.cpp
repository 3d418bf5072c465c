// Messages to the real `claude` through the agent's message route: each
// answered "sent" exactly when `claude` took it, and each on the event
// stream once, whether `claude` was idle, busy with the model API or running
// a tool.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "tests/claude_e2e/real_claude_fixture.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ModelReply;
using Request = testsupport::FakeModelApi::Request;

constexpr auto kSent = "{\"result\":\"sent\"}\n";

class ClaudeMessageTest : public e2e::RealClaudeFixture {};

// Each message answered "sent" only once `claude` has it. Several lines and
// long texts reach it as a paste, stored in tags of their own; a leading "!"
// runs a shell command and a leading "/" one of claude's commands ("/clear"
// goes on in a new transcript), as when the user types them.
TEST_F(ClaudeMessageTest, IdleClaudeTakesEachKindOfMessage) {
  start_agent_with_claude();
  const std::string wt = create_workspace("m1");
  trust_folder(repo.string());
  api.set_script([](const Request& r) { return ModelReply::say("Reply to " + r.last_text); });
  ASSERT_EQ(start("m1").status, 200);
  auto stream = events("m1");

  const std::string long_text(900, 'x');
  const std::string messages[] = {"hello claude", "first line\nsecond line", "a\tb  c", long_text,
                                  "!touch bang-ran", "/clear"};
  for (const std::string& m : messages) {
    SCOPED_TRACE(m.substr(0, 40));
    EXPECT_EQ(send("m1", m).body, kSent);
  }
  // Recorded as typed before the command has run.
  EXPECT_TRUE(testsupport::poll_until([&] { return fs::exists(fs::path(wt) / "bang-ran"); }));
  EXPECT_TRUE(stream.read_until([](const auto& ev) { return e2e::EventReader::count_user(ev, "hello claude") == 1; }));
  for (const char* m : {"hello claude", "first line\nsecond line"}) {
    EXPECT_TRUE(testsupport::poll_until([&] { return api.asked(m); })) << m;
  }
}

// Busy retrying the model API or waiting for its reply, `claude` queues the
// message; running a tool, it folds the message into the running turn.
// Either way it has the message: "sent", and it shows on the event stream
// once.
TEST_F(ClaudeMessageTest, BusyOrRunningAToolClaudeStillTakesTheMessage) {
  start_agent_with_claude();
  const std::string wt = create_workspace("m2");
  trust_folder(repo.string());
  // The user's own setting, so that the tool runs without a permission question.
  testsupport::write_file(home / ".claude" / "settings.json", R"({"permissions":{"allow":["Bash"]}})");
  auto errors = std::make_shared<std::atomic<int>>(0);
  api.set_script([errors](const Request& r) {
    if (r.tool_result) return ModelReply::say("Tool finished.");
    if (r.last_text == "retry please" && (*errors)++ < 2) {
      return ModelReply::error(500, "api_error", "Internal server error");
    }
    if (r.last_text == "think long") return ModelReply::say("Thought.").hold();
    if (r.last_text == "run the tool") {
      return ModelReply::bash("touch tool-started; for i in $(seq 1 600); do [ -e tool-gate ] && break; sleep 0.1; done");
    }
    return ModelReply::say("Reply to " + r.last_text);
  });
  ASSERT_EQ(start("m2").status, 200);
  auto stream = events("m2");

  // Retrying after errors of the model API.
  EXPECT_EQ(send("m2", "retry please").body, kSent);
  EXPECT_EQ(send("m2", "while retrying").body, kSent);
  ASSERT_TRUE(wait_screen("m2", "Reply to while retrying", std::chrono::seconds(60))) << screen("m2");
  EXPECT_GE(errors->load(), 2) << "the errors were retried";

  // Waiting for a reply.
  EXPECT_EQ(send("m2", "think long").body, kSent);
  ASSERT_TRUE(testsupport::poll_until([&] { return api.held() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(send("m2", "while thinking").body, kSent);
  api.release();

  EXPECT_EQ(send("m2", "run the tool").body, kSent);
  ASSERT_TRUE(testsupport::poll_until([&] { return fs::exists(fs::path(wt) / "tool-started"); },
                                      std::chrono::seconds(30)))
      << screen("m2");
  EXPECT_EQ(send("m2", "during the tool").body, kSent);
  testsupport::write_file(fs::path(wt) / "tool-gate", "");

  const std::string texts[] = {"retry please", "while retrying", "think long", "while thinking", "run the tool",
                               "during the tool"};
  EXPECT_TRUE(stream.read_until([&](const auto& ev) {
    for (const std::string& t : texts) {
      if (e2e::EventReader::count_user(ev, t) == 0) return false;
    }
    return true;
  })) << screen("m2");
  // Both queued messages were answered, each once.
  EXPECT_TRUE(testsupport::poll_until([&] { return api.asked("while thinking"); }));
  EXPECT_TRUE(wait_screen("m2", "Tool finished.")) << screen("m2");
  stream.drain();
  for (const std::string& t : texts) EXPECT_EQ(e2e::EventReader::count_user(stream.events(), t), 1) << t;
}

}  // namespace
