// The real agent of this tree driven through the command bodies, as the
// window would: pick a folder, create a workspace there, start the
// coding-agent stand-in, talk to it, list, stop and destroy.
#include <gtest/gtest.h>

#include <filesystem>

#include "local_ostrel/commands.h"
#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::ScopedEnv;

class OnePick : public FolderPicker {
 public:
  explicit OnePick(std::string path) : path_(std::move(path)) {}
  std::expected<std::optional<std::string>, std::string> pick_folder(const std::string&) override {
    return path_;
  }

 private:
  std::string path_;
};

class EndToEndTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  testsupport::TmuxSocket tmux;
  fs::path repo = tmp.path() / "my repo";
  ScopedEnv root{"LUMARIS_ROOT", (tmp.path() / "root").string()};
  ScopedEnv binary{"LUMARIS_AGENT_BINARY", testsupport::agent_binary()};
  LocalOstrel state{{.tmux_socket = tmux.name()}};
  // Everything the page got back, to look for secrets in.
  std::string seen;

  void SetUp() override { testsupport::init_repo(repo); }
  void TearDown() override { state.shutdown(); }

  lib::CommandResult call(const std::string& method, const std::string& path,
                          std::optional<Value> body = std::nullopt) {
    auto r = local_agent_request(state, method, path, body, "e2e1", "p1");
    seen += (r ? r->dump() : r.error()) + "\n";
    return r;
  }
};

TEST_F(EndToEndTest, WorkspaceLifeThroughTheCommands) {
  // Nothing may be created before the folder is picked.
  Value create{{"workspaceId", "e2e1"}, {"branch", "feature-e2e"}, {"repoPath", repo.string()}};
  EXPECT_EQ(call("POST", "/workspaces", create), std::unexpected(std::string("folder-not-chosen")));

  OnePick picker((repo / "sub").string());
  fs::create_directories(repo / "sub");
  auto picked = local_pick_folder(state, picker);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ((*picked)["path"], repo.string());
  EXPECT_EQ((*picked)["branch"], "main");

  auto created = call("POST", "/workspaces", create);
  ASSERT_TRUE(created) << created.error();
  const std::string worktree = (*created)["worktree"];
  EXPECT_TRUE(fs::exists(fs::path(worktree) / "README.md"));

  auto listed = local_list_sessions(state);
  ASSERT_TRUE(listed) << listed.error();
  seen += listed->dump();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["workspaceId"], "e2e1");
  EXPECT_EQ((*listed)[0]["folder"], repo.string());
  EXPECT_TRUE(local_check_folder(state, repo.string()));

  auto started = call("POST", "/workspaces/e2e1/start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, Value({{"result", "ws-e2e1"}}));
  EXPECT_TRUE(tmux.run({"has-session", "-t", "=ws-e2e1"}));

  auto sent = call("POST", "/workspaces/e2e1/message", Value{{"content", "hello there"}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, Value({{"result", "sent"}}));
  EXPECT_TRUE(testsupport::poll_until([&] {
    auto s = call("GET", "/workspaces/e2e1/summary");
    return s && (*s)["lastAssistantMessage"] == "echo: hello there";
  }));

  testsupport::write_file(fs::path(worktree) / "new.txt", "n\n");
  auto changes = call("GET", "/workspaces/e2e1/changes");
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_EQ((*changes)["files"][0]["path"], "new.txt");
  EXPECT_TRUE(call("GET", "/workspaces/e2e1/changes?path=new.txt"));

  // The agent's refusals and the allow-list, as texts for the page.
  EXPECT_EQ(call("POST", "/workspaces/e2e1/message", Value{{"content", ""}}),
            std::unexpected(std::string("agent: message requires content")));
  EXPECT_EQ(call("GET", "/workspaces/e2e1/changes?path=..%2Fx"),
            std::unexpected(std::string("route-not-allowed: GET /workspaces/e2e1/changes?path=..%2Fx")));
  EXPECT_EQ(call("POST", "/workspaces/e2e1/archive"),
            std::unexpected(std::string("route-not-allowed: POST /workspaces/e2e1/archive")));

  EXPECT_EQ(call("POST", "/workspaces/e2e1/stop"), Value({{"result", "stopped"}}));
  EXPECT_FALSE(tmux.run({"has-session", "-t", "=ws-e2e1"}));
  EXPECT_EQ(call("POST", "/workspaces/e2e1/destroy"), Value({{"result", "destroyed"}}));
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_EQ(local_list_sessions(state), Value::array());

  auto agent = state.agent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(seen.find(agent->secret), std::string::npos);
  EXPECT_EQ(seen.find("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"), std::string::npos);
  EXPECT_EQ(seen.find("Bearer"), std::string::npos);
}

// A second app on the same data root (or an agent started there by other
// means) gets a clear failure at once, the reason in its agent.log, and the
// agent that holds the root serves on; once that one is gone, the root is free.
TEST_F(EndToEndTest, SecondAgentOnTheDataRootIsRefused) {
  auto first = state.agent();
  ASSERT_TRUE(first) << first.error();
  LocalOstrel second{{.tmux_socket = tmux.name()}};
  EXPECT_EQ(second.agent(), std::unexpected(std::string("agent-did-not-start")));
  std::string log = testsupport::read_file(tmp.path() / "root" / "agent.log");
  EXPECT_NE(log.find("an agent is already running on " + (tmp.path() / "root").string() + ": stop it first"),
            std::string::npos) << log;
  EXPECT_TRUE(local_list_sessions(state));
  state.shutdown();
  auto again = second.agent();
  EXPECT_TRUE(again) << again.error();
  second.shutdown();
}

}  // namespace
}  // namespace ostrel::local_ostrel
