// The setting of a test of the agent with the real `claude`: the version that
// scripts/test.sh installs into the build tree, a home folder holding what a
// signed-in user's machine holds, the model API stand-in on 127.0.0.1, the
// agent on a private tmux server with that `claude` on its PATH, and readers
// of the agent's event stream and of the session's terminal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/fake_model_api/fake_model_api.h"
#include "tests/support/net/stream_client.h"

namespace e2e {

// The folder holding the installed `claude`, and its version as pinned.
std::string real_claude_dir();
inline constexpr std::string_view kRealClaudeVersion = "2.1.349";

// A workspace's conversation as "GET /events" streams it.
class EventReader {
 public:
  using Value = base::json::Value;
  explicit EventReader(std::unique_ptr<testsupport::SseClient> sse) : sse_(std::move(sse)) {}

  // Reads events until `done` holds of all that came, at most `timeout`.
  bool read_until(const std::function<bool(const std::vector<Value>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads whatever comes within `quiet` (a check that nothing more comes
  // only has to bound the reading, not time it).
  void drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(500));
  const std::vector<Value>& events() const { return events_; }

  // The texts of the user messages that came, each whole (a message whose
  // content is a text, or the text blocks of its content, joined).
  static std::vector<std::string> user_texts(const std::vector<Value>& events);
  // How many user messages hold exactly `text`.
  static int count_user(const std::vector<Value>& events, const std::string& text);

 private:
  std::unique_ptr<testsupport::SseClient> sse_;
  std::vector<Value> events_;
};

class RealClaudeFixture : public AgentFixture {
 protected:
  testsupport::FakeModelApi api;
  // Longer than the 20 characters that `claude` keeps of an approved key.
  const std::string api_key = "sk-ant-api03-lumaris-tests-0123456789abcdef";

  void SetUp() override;

  // ~/.claude.json as `claude` leaves it once a user has signed in: the
  // first-run setup done and, when `approve_key`, the API key of the
  // environment accepted.
  void write_claude_config(bool approve_key);
  base::json::Value claude_config();

  // Starts the agent with the real `claude` first on PATH, the stand-in as
  // its model API and `extra` environment entries.
  void start_agent_with_claude(const std::vector<std::string>& extra = {});

  // Creates the workspace `id` on a new branch of the test's repository;
  // gives its worktree.
  std::string create_workspace(const std::string& id);
  // Marks `folder` trusted in ~/.claude.json, as an earlier answer would
  // (for a worktree `claude` asks about its repository).
  void trust_folder(const std::string& folder);

  testsupport::HttpResponse start(const std::string& id);
  testsupport::HttpResponse send(const std::string& id, const std::string& content);
  EventReader events(const std::string& id);

  // The session's screen now, and a wait until it shows `text`.
  std::string screen(const std::string& id);
  bool wait_screen(const std::string& id, const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether the session of `id` still runs its command.
  bool session_running(const std::string& id);

  // The lines of the workspace's transcripts (every ".jsonl" file of its
  // project folder), parsed.
  std::vector<base::json::Value> transcript(const std::string& worktree);
};

}  // namespace e2e
