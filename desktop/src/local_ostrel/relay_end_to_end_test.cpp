// The relay with the real agent of this tree, driven through the command
// bodies as the window would: a workspace's event stream and terminal over
// relayed sockets, and what the page sees when the agent is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "local_ostrel/commands.h"
#include "local_ostrel/relay.h"
#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::ScopedEnv;

class Page : public lib::Channel {
 public:
  bool send(const Value& message) override {
    std::lock_guard lock(mu_);
    events_.push_back(message);
    return true;
  }
  std::vector<Value> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The "data" of every "message" event so far.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e["type"] == "message") out.push_back(e["data"]);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Value> events_;  // guarded by mu_
};

class FolderOf : public FolderPicker {
 public:
  explicit FolderOf(fs::path path) : path_(std::move(path)) {}
  std::expected<std::optional<std::string>, std::string> pick_folder(const std::string&) override {
    return path_.string();
  }

 private:
  fs::path path_;
};

// Our children that run `binary` (the agent; the tmux server it starts is
// not our child).
std::vector<int> children_running(const std::string& binary) {
  std::vector<int> out;
  const fs::path exe = fs::weakly_canonical(binary);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    int pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != exe) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != "Z") out.push_back(pid);
  }
  return out;
}

class RelayEndToEndTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  testsupport::TmuxSocket tmux;
  fs::path repo = tmp.path() / "repo";
  ScopedEnv root{"LUMARIS_ROOT", (tmp.path() / "root").string()};
  ScopedEnv binary{"LUMARIS_AGENT_BINARY", testsupport::agent_binary()};
  LocalOstrel state{{.tmux_socket = tmux.name()}};

  void SetUp() override { testsupport::init_repo(repo); }
  void TearDown() override { state.shutdown(); }

  lib::CommandResult call(const std::string& method, const std::string& path,
                          std::optional<Value> body = std::nullopt) {
    return local_agent_request(state, method, path, body, "rel1", "p1");
  }
  uint32_t open(const std::string& kind, const std::shared_ptr<Page>& page,
                const std::optional<std::string>& cursor = std::nullopt) {
    auto id = local_socket_open(state, kind, "rel1", "p1", cursor, page);
    EXPECT_TRUE(id) << id.error();
    return id ? id->get<uint32_t>() : 0;
  }
};

TEST_F(RelayEndToEndTest, EventsAndTerminalThroughTheRelayThenTheAgentIsKilled) {
  FolderOf picker(repo);
  ASSERT_TRUE(local_pick_folder(state, picker));
  auto created = call("POST", "/workspaces",
                      Value{{"workspaceId", "rel1"}, {"branch", "relay-e2e"}, {"repoPath", repo.string()}});
  ASSERT_TRUE(created) << created.error();
  auto started = call("POST", "/workspaces/rel1/start");
  ASSERT_TRUE(started) << started.error();

  // The event stream: "open", the state frame first, then the conversation.
  auto events = std::make_shared<Page>();
  EXPECT_EQ(open("events", events), 1u);
  ASSERT_TRUE(testsupport::poll_until([&] { return !events->messages().empty(); }));
  EXPECT_EQ(events->events()[0], Value({{"type", "open"}}));
  auto state_frame = Value::parse(events->messages()[0]);
  EXPECT_EQ(state_frame["id"], "0");
  EXPECT_EQ(state_frame["data"]["t"], "state");
  EXPECT_EQ(state_frame["data"]["workspaceId"], "rel1");
  EXPECT_TRUE(events->messages()[0].ends_with("}\n"));

  auto sent = call("POST", "/workspaces/rel1/message", Value{{"content", "hello relay"}});
  ASSERT_TRUE(sent) << sent.error();
  auto said = [&](const std::string& text) {
    for (const auto& m : events->messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(testsupport::poll_until([&] { return said("echo: hello relay"); }, std::chrono::seconds(20)));

  // Resuming from the first conversation event's id gives what follows it,
  // without the state event.
  std::vector<Value> frames;
  for (const auto& m : events->messages()) frames.push_back(Value::parse(m));
  ASSERT_GE(frames.size(), 3u);
  auto resumed = std::make_shared<Page>();
  EXPECT_EQ(open("events", resumed, frames[1]["id"].get<std::string>()), 2u);
  ASSERT_TRUE(testsupport::poll_until([&] { return !resumed->messages().empty(); }));
  EXPECT_EQ(Value::parse(resumed->messages()[0]), frames[2]);
  local_socket_close(state, 2);

  // The terminal: the role first; typed keys come back as output.
  auto pty = std::make_shared<Page>();
  uint32_t pty_id = open("pty", pty);
  EXPECT_EQ(pty_id, 3u);
  ASSERT_TRUE(testsupport::poll_until([&] { return !pty->messages().empty(); }));
  EXPECT_EQ(Value::parse(pty->messages()[0]), Value({{"t", "role"}, {"writer", true}}));
  EXPECT_EQ(local_socket_send(state, pty_id, R"({"t":"input","data":"zqxjv"})"), Value());
  auto output = [&] {
    std::string all;
    for (const auto& m : pty->messages()) {
      auto v = Value::parse(m);
      if (v["t"] == "output") all += v["data"].get<std::string>();
    }
    return all;
  };
  EXPECT_TRUE(testsupport::poll_until([&] { return output().find("zqxjv") != std::string::npos; }))
      << output();

  // The page never sees the agent's secret or a token.
  auto agent = state.agent();
  ASSERT_TRUE(agent);
  for (const auto& page : {events, pty}) {
    for (const auto& e : page->events()) {
      std::string text = e.dump();
      EXPECT_EQ(text.find(agent->secret), std::string::npos);
      EXPECT_EQ(text.find("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"), std::string::npos);
      EXPECT_EQ(text.find("token="), std::string::npos);
    }
  }

  // Killed from outside: both sockets end with 1006 (an "error" may come
  // first when the connection reports a reset); the next open starts a new
  // agent.
  auto pids = children_running(testsupport::agent_binary());
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  for (const std::shared_ptr<Page>* page : {&events, &pty}) {
    // The relay's end: it lets go of the page's channel.
    ASSERT_TRUE(testsupport::poll_until([&] { return page->use_count() == 1; }));
    auto got = (*page)->events();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back(), Value({{"type", "close"}, {"code", 1006}, {"reason", ""}}));
    const Value& before = got[got.size() - 2];
    EXPECT_TRUE(before["type"] == "message" || before["type"] == "error") << before.dump();
  }
  EXPECT_EQ(local_socket_send(state, pty_id, "{}"), std::unexpected(std::string(kSocketClosed)));

  auto again = std::make_shared<Page>();
  EXPECT_EQ(open("pty", again), 4u);
  EXPECT_TRUE(testsupport::poll_until([&] { return !again->messages().empty(); }));
  EXPECT_NE(state.agent()->secret, agent->secret);
}

}  // namespace
}  // namespace ostrel::local_ostrel
