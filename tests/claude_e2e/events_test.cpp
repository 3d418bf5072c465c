// Events, summaries and sessions with the real `claude`: tool results keep
// the id of their call, a session that ends by itself ends its summary, a
// conversation cleared in the terminal is followed into its new transcript
// with ids that keep growing, a resume without a conversation starts, and a
// session started after an agent restart gets that agent's environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/claude_e2e/real_claude_fixture.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testsupport::ModelReply;
using Request = testsupport::FakeModelApi::Request;

constexpr auto kSent = "{\"result\":\"sent\"}\n";

class ClaudeEventsTest : public e2e::RealClaudeFixture {
 protected:
  // Types `text` into the session's terminal as the user would, then Enter.
  void type(const std::string& id, const std::string& text) {
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "=ws-" + id + ":", "-l", text}));
    // The command menu that "/" opens takes the Enter once it has drawn.
    ASSERT_TRUE(wait_screen(id, text));
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "=ws-" + id + ":", "Enter"}));
  }

  // How many transcripts `claude` keeps for `folder`.
  int transcript_files(const std::string& folder) {
    std::string slug = fs::canonical(folder).string();
    for (char& ch : slug) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    }
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home / ".claude" / "projects" / slug, ec)) {
      n += entry.path().extension() == ".jsonl" ? 1 : 0;
    }
    return n;
  }

  Value summary(const std::string& id) { return json(call("GET", "/workspaces/" + id + "/summary", id)); }

  // The environment of the process that the session's pane runs.
  std::map<std::string, std::string> session_environment(const std::string& id) {
    std::string pid;
    EXPECT_TRUE(tmux.run({"display-message", "-p", "-t", "=ws-" + id + ":", "#{pane_pid}"}, &pid));
    std::map<std::string, std::string> env;
    std::istringstream in(testsupport::read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/environ"));
    for (std::string entry; std::getline(in, entry, '\0');) {
      size_t eq = entry.find('=');
      env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
  }
};

TEST_F(ClaudeEventsTest, AToolResultNamesItsCall) {
  start_agent_with_claude();
  trust_folder(create_workspace("t1"));
  api.set_script([](const Request& r) {
    return r.tool_result ? ModelReply::say("The tool ran.") : ModelReply::bash("echo from-the-tool");
  });
  ASSERT_EQ(start("t1").status, 200);
  auto stream = events("t1");
  EXPECT_EQ(send("t1", "run the tool").body, kSent);

  auto block_of = [](const std::vector<Value>& events, const std::string& type) -> Value {
    for (const Value& e : events) {
      if (!e.contains("content") || !e["content"].is_array()) continue;
      for (const Value& b : e["content"]) {
        if (b.value("type", "") == type) return b;
      }
    }
    return Value();
  };
  ASSERT_TRUE(stream.read_until([&](const auto& ev) { return !block_of(ev, "tool_result").is_null(); }));
  Value call_block = block_of(stream.events(), "tool_use");
  Value result = block_of(stream.events(), "tool_result");
  ASSERT_FALSE(call_block.is_null());
  EXPECT_FALSE(call_block.value("id", "").empty()) << call_block.dump();
  EXPECT_EQ(result.value("toolUseId", ""), call_block.value("id", "")) << result.dump();
  EXPECT_FALSE(result.contains("tool_use_id")) << result.dump();
}

TEST_F(ClaudeEventsTest, ASessionEndedInTheTerminalEndsItsSummary) {
  start_agent_with_claude();
  trust_folder(create_workspace("x1"));
  ASSERT_EQ(start("x1").status, 200);
  EXPECT_EQ(summary("x1")["state"], "running");
  EXPECT_TRUE(summary("x1")["endedAt"].is_null());

  type("x1", "/exit");
  ASSERT_TRUE(testsupport::poll_until([&] { return summary("x1")["state"] == "exited"; },
                                      std::chrono::seconds(20)))
      << summary("x1").dump();
  Value ended = summary("x1");
  EXPECT_TRUE(ended["endedAt"].is_string()) << ended.dump();
  EXPECT_FALSE(session_running("x1"));
  const Value listing = json(call("GET", "/workspaces", "*"));
  for (const Value& w : listing["workspaces"]) {
    if (w.value("workspaceId", "") == "x1") EXPECT_EQ(w["running"], false);
  }
}

// `/clear` goes on in a new transcript file: the agent follows the session
// there, for a worktree and for a folder used in place alike, and a client
// that resumes with the last id it saw before gets the new conversation.
TEST_F(ClaudeEventsTest, AConversationClearedInTheTerminalIsFollowed) {
  start_agent_with_claude();
  const fs::path plain = tmp.path() / "plain folder";
  fs::create_directories(plain);
  struct Case {
    std::string id;
    std::string folder;  // empty: a worktree of the repository
  } cases[] = {{"c1", ""}, {"c2", plain.string()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string folder;
    if (c.folder.empty()) {
      folder = create_workspace(c.id);
    } else {
      auto created = call("POST", "/workspaces", c.id,
                          Value{{"workspaceId", c.id}, {"branch", "b-" + c.id}, {"repoPath", c.folder}}.dump());
      ASSERT_EQ(created.status, 200) << created.body;
      folder = c.folder;
    }
    trust_folder(folder);
    ASSERT_EQ(start(c.id).status, 200);

    EXPECT_EQ(send(c.id, "before the clear").body, kSent);
    auto before = events_after(c.id, 0, [](const auto& ev) { return user_event(ev, "before the clear") > 0; });
    ASSERT_GT(user_event(before, "before the clear"), 0);
    int64_t last_before = 0;
    for (const auto& [event_id, v] : before) last_before = std::max(last_before, event_id);

    type(c.id, "/clear");
    ASSERT_TRUE(testsupport::poll_until([&] { return transcript_files(folder) == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(send(c.id, "after the clear").body, kSent);

    auto resumed = events_after(c.id, last_before, [](const auto& ev) { return user_event(ev, "after the clear") > 0; });
    EXPECT_GT(user_event(resumed, "after the clear"), last_before);
    EXPECT_EQ(user_event(resumed, "before the clear"), -1);
    for (const auto& [event_id, v] : resumed) EXPECT_GT(event_id, last_before) << v.dump();
  }
}

TEST_F(ClaudeEventsTest, AResumeWithoutAConversationStarts) {
  start_agent_with_claude();
  trust_folder(create_workspace("r1"));
  auto resumed = call("POST", "/workspaces/r1/resume", "r1");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_TRUE(session_running("r1"));
  EXPECT_EQ(send("r1", "first words").body, kSent);
  EXPECT_TRUE(testsupport::poll_until([&] { return api.asked("first words"); }));
}

// The tmux server outlives the agent; the sessions of a restarted agent must
// not run on the environment that the server was started with.
TEST_F(ClaudeEventsTest, ASessionAfterAnAgentRestartGetsThatAgentsEnvironment) {
  const std::string rotated = "sk-ant-api03-lumaris-tests-rotated-9876543210";
  start_agent_with_claude();
  trust_folder(create_workspace("e1"));
  ASSERT_EQ(start("e1").status, 200);

  // The key rotated, a variable added; the user approved the new key once.
  Value config = claude_config();
  config["customApiKeyResponses"]["approved"].push_back(rotated.substr(rotated.size() - 20));
  testsupport::write_file(home / ".claude.json", config.dump(2));
  std::vector<std::string> env = {"ANTHROPIC_API_KEY=" + rotated, "ANTHROPIC_BASE_URL=" + api.base_url(),
                                  "LUMARIS_TEST_ADDED=yes"};
  if (::geteuid() == 0) env.push_back("IS_SANDBOX=1");
  start_agent(e2e::real_claude_dir() + ":/usr/local/bin:/usr/bin:/bin", env);
  trust_folder(create_workspace("e2"));
  ASSERT_EQ(start("e2").status, 200);
  ASSERT_TRUE(session_running("e1")) << "the first session's server is gone";

  auto got = session_environment("e2");
  EXPECT_EQ(got["ANTHROPIC_API_KEY"], rotated);
  EXPECT_EQ(got["LUMARIS_TEST_ADDED"], "yes");
  EXPECT_EQ(got["ANTHROPIC_BASE_URL"], api.base_url());
  EXPECT_EQ(got.count("OSTREL_AGENT_SECRET"), 0u);
  for (const auto& [key, value] : got) EXPECT_NE(value, api_key) << key;
  // And `claude` works with it.
  EXPECT_EQ(send("e2", "with the new key").body, kSent);
  EXPECT_TRUE(testsupport::poll_until([&] { return api.asked("with the new key"); }));
}

}  // namespace
