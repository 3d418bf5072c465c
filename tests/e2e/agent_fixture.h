// The setting of an end-to-end test of the agent binary: a data root, a home
// folder and a user's repository in a fresh folder, a private tmux server,
// the agent's environment, and requests to it with a token minted per call.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/support/agent_process.h"
#include "tests/support/net/stream_client.h"
#include "tests/support/support.h"

namespace e2e {

class AgentFixture : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  testsupport::TmuxSocket tmux;
  std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::filesystem::path home = tmp.path() / "home";
  std::filesystem::path root = tmp.path() / "root";
  std::filesystem::path repo = tmp.path() / "my repo";
  std::unique_ptr<testsupport::AgentProcess> agent;

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root);
    testsupport::init_repo(repo);
  }

  // (Re)starts the agent with PATH `path` and `extra` entries besides the
  // usual environment.
  void start_agent(const std::string& path, const std::vector<std::string>& extra = {}) {
    agent.reset();
    std::vector<std::string> env = {
        "HOME=" + home.string(), "PATH=" + path,
        "TERM=xterm-256color", "LANG=C.UTF-8", "OSTREL_AGENT_SECRET=" + secret,
        "OSTREL_AGENT_ROOT=" + root.string(), "HOST=127.0.0.1", "PORT=0",
        "OSTREL_TMUX_SOCKET=" + tmux.name(), "OSTREL_TMUX_CONFIG=/dev/null",
        "GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@e", "GIT_COMMITTER_NAME=T",
        "GIT_COMMITTER_EMAIL=t@e"};
    env.insert(env.end(), extra.begin(), extra.end());
    agent = std::make_unique<testsupport::AgentProcess>(std::move(env));
    ASSERT_FALSE(agent->addr().empty()) << agent->stderr_text();
  }

  std::string token(const std::string& workspace) {
    ostrel::protocol::OstrelTokenClaims c;
    c.workspace_id = workspace;
    c.project_id = "p1";
    c.computer_id = "device";
    c.user_id = "desktop";
    c.exp = std::time(nullptr) + 300;
    return ostrel::auth::mint(c, secret);
  }

  testsupport::HttpResponse call(const std::string& method, const std::string& target,
                                 const std::string& workspace, const std::string& body = "") {
    auto r = testsupport::http_request(agent->addr(), method, target,
                                       {{"Authorization", "Bearer " + token(workspace)}}, body,
                                       std::chrono::seconds(60));
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(testsupport::HttpResponse{});
  }

  // One event of "/events": its id and its JSON.
  using StreamEvent = std::pair<int64_t, base::json::Value>;
  // The workspace's events after `last_id` (0: from the start), read until
  // `done` holds of those that came or 30 seconds pass.
  std::vector<StreamEvent> events_after(const std::string& workspace, int64_t last_id,
                                        const std::function<bool(const std::vector<StreamEvent>&)>& done) {
    auto sse = testsupport::SseClient::open(
        agent->addr(), "/events?token=" + token(workspace) + "&lastEventId=" + std::to_string(last_id));
    EXPECT_TRUE(sse) << (sse ? "" : sse.error().message());
    std::vector<StreamEvent> got;
    if (!sse) return got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done(got)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto block = (*sse)->next_block(left);
      if (!block) break;
      // "id: N\ndata: JSON\n\n"; a keepalive holds neither.
      size_t at_id = block->find("id: ");
      size_t at = block->find("data: ");
      if (at_id == std::string::npos || at == std::string::npos) continue;
      int64_t id = std::stoll(block->substr(at_id + 4, block->find('\n', at_id) - at_id - 4));
      auto v = base::json::parse(block->substr(at + 6, block->find('\n', at) - at - 6),
                                 base::json::Extent::kWholeText);
      if (v) got.emplace_back(id, std::move(*v));
    }
    return got;
  }
  // The id of the user message whose content is exactly `text`; -1 when none came.
  static int64_t user_event(const std::vector<StreamEvent>& events, const std::string& text) {
    for (const auto& [id, v] : events) {
      if (v.value("role", "") != "user") continue;
      const auto& content = v["content"];
      if (content.is_array() && content.size() == 1 && content[0].value("text", "") == text) return id;
    }
    return -1;
  }

  base::json::Value json(const testsupport::HttpResponse& r) {
    auto v = base::json::parse(r.body, base::json::Extent::kWholeText);
    EXPECT_TRUE(v) << r.body;
    return v.value_or(base::json::Value());
  }
};

}  // namespace e2e
