// The whole life of a workspace through the real binary over HTTP, with real
// git, a private tmux server and the coding-agent stand-in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/support/agent_process.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AgentProcess;
using testsupport::git;
using testsupport::http_request;
using testsupport::HttpResponse;

class LifecycleTest : public e2e::AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    start_agent(testsupport::path_with_fake_claude());
  }

  bool session_exists(const std::string& name) { return tmux.run({"has-session", "-t", "=" + name}); }
};

TEST_F(LifecycleTest, CreateStartMessageInspectStopResumeDestroy) {
  const std::string id = "life1";
  // Create from the repository.
  auto created = call("POST", "/workspaces", id,
                      R"({"workspaceId":"life1","branch":"feature-x","repoPath":")" + repo.string() + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string wt = json(created)["worktree"].get<std::string>();
  EXPECT_EQ(wt, (root / "workspaces" / id).string());
  EXPECT_TRUE(fs::exists(fs::path(wt) / "README.md"));
  EXPECT_EQ(git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature-x\n");

  auto listed = call("GET", "/workspaces", "*");
  ASSERT_EQ(listed.status, 200);
  auto list = json(listed)["workspaces"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["workspaceId"], id);
  EXPECT_EQ(list[0]["folder"], repo.string());
  EXPECT_EQ(list[0]["running"], false);

  // Start: the stand-in runs in ws-life1.
  auto started = call("POST", "/workspaces/life1/start", id);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"result\":\"ws-life1\"}\n");
  EXPECT_TRUE(session_exists("ws-life1"));

  // Message: delivered and confirmed by the transcript.
  auto sent = call("POST", "/workspaces/life1/message", id, R"({"content":"hello there"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, "{\"result\":\"sent\"}\n");

  // Summary: running, with the reply (the summary follows the transcript).
  bool replied = testsupport::poll_until([&] {
    auto s = json(call("GET", "/workspaces/life1/summary", id));
    return s.value("lastAssistantMessage", base::json::Value()).is_string();
  });
  EXPECT_TRUE(replied);
  auto summary = json(call("GET", "/workspaces/life1/summary", id));
  EXPECT_EQ(summary["state"], "running");
  EXPECT_EQ(summary["lastAssistantMessage"], "echo: hello there");
  // Content that is only white space is passed on and delivered.
  auto blank = call("POST", "/workspaces/life1/message", id, R"({"content":" "})");
  EXPECT_EQ(blank.status, 200) << blank.body;
  // Any body of a start request is ignored: the same answer as without one.
  auto again = call("POST", "/workspaces/life1/start", id, R"({"token":"x"})");
  EXPECT_EQ(again.body, "{\"result\":\"ws-life1\"}\n");

  // Changes and one diff.
  testsupport::write_file(fs::path(wt) / "README.md", "changed\n");
  testsupport::write_file(fs::path(wt) / "new.txt", "n\n");
  auto changes = json(call("GET", "/workspaces/life1/changes", id));
  ASSERT_TRUE(changes["files"].is_array());
  std::map<std::string, std::string> got;
  for (const auto& f : changes["files"]) got[f["path"]] = f["status"];
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"README.md", "modified"}, {"new.txt", "untracked"}}));
  EXPECT_EQ(json(call("GET", "/workspaces/life1/changes?path=", id)), changes);  // empty: the list
  auto diff = call("GET", "/workspaces/life1/changes?path=README.md", id);
  ASSERT_EQ(diff.status, 200);
  EXPECT_NE(json(diff)["diff"].get<std::string>().find("+changed"), std::string::npos);
  EXPECT_EQ(call("GET", "/workspaces/life1/changes?path=..%2Fx", id).status, 400);
  EXPECT_EQ(call("GET", "/workspaces/life1/changes?path=other.txt", id).status, 404);

  // Stop, then stop again.
  EXPECT_EQ(call("POST", "/workspaces/life1/stop", id).body, "{\"result\":\"stopped\"}\n");
  EXPECT_FALSE(session_exists("ws-life1"));
  EXPECT_EQ(call("POST", "/workspaces/life1/stop", id).status, 200);

  // Resume continues the conversation in a new session.
  auto resumed = call("POST", "/workspaces/life1/resume", id);
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.body, "{\"result\":\"ws-life1\"}\n");
  EXPECT_TRUE(session_exists("ws-life1"));

  // Destroy: session and worktree gone, branch kept.
  auto destroyed = call("POST", "/workspaces/life1/destroy", id);
  ASSERT_EQ(destroyed.status, 200) << destroyed.body;
  EXPECT_EQ(destroyed.body, "{\"result\":\"destroyed\"}\n");
  EXPECT_FALSE(session_exists("ws-life1"));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_NE(git(repo, {"branch", "--list", "feature-x"}), "");
  EXPECT_EQ(json(call("GET", "/workspaces", "*"))["workspaces"].size(), 0u);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every child of the agent -- tmux clients of the session, the recorder and
// the summary, git runs -- and the tmux server they start must come without
// the agent's credentials: stand-ins for tmux and git first on PATH append
// their environment to a log, then run the real program.
TEST_F(LifecycleTest, NoChildSeesTheAgentSecret) {
  fs::path bin = tmp.path() / "recording-bin";
  fs::path log = tmp.path() / "child-env.log";
  fs::create_directories(bin);
  for (const char* program : {"tmux", "git"}) {
    auto real = base::look_path(program);
    ASSERT_TRUE(real) << program;
    fs::path wrapper = bin / program;
    testsupport::write_file(wrapper, "#!/bin/sh\nenv >> '" + log.string() + "'\nexec '" + *real +
                                         "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
  }
  start_agent(bin.string() + ":" + testsupport::path_with_fake_claude());
  ASSERT_FALSE(agent->addr().empty()) << agent->stderr_text();

  const std::string id = "env1";
  auto created = call("POST", "/workspaces", id,
                      R"({"workspaceId":"env1","branch":"b","repoPath":")" + repo.string() + R"("})");
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_EQ(call("POST", "/workspaces/env1/start", id).status, 200);
  EXPECT_EQ(call("GET", "/workspaces/env1/summary", id).status, 200);
  EXPECT_EQ(call("GET", "/workspaces/env1/changes", id).status, 200);
  std::string server_pid;
  ASSERT_TRUE(tmux.run({"display-message", "-p", "#{pid}"}, &server_pid));
  while (!server_pid.empty() && server_pid.back() == '\n') server_pid.pop_back();
  std::string server_env = read_text("/proc/" + server_pid + "/environ");
  EXPECT_FALSE(server_env.empty());
  EXPECT_EQ(server_env.find(secret), std::string::npos);
  EXPECT_EQ(call("POST", "/workspaces/env1/stop", id).status, 200);

  std::string logged = read_text(log);
  EXPECT_NE(logged.find("PATH="), std::string::npos);  // the stand-ins did run
  EXPECT_EQ(logged.find(secret), std::string::npos);
  std::istringstream lines(logged);
  for (std::string line; std::getline(lines, line);) {
    for (const char* key : {"OSTREL_AGENT_SECRET=", "OSTREL_AGENT_ROOT=", "PORT="}) {
      EXPECT_FALSE(line.starts_with(key)) << line;
    }
  }
}

// An agent told to end by SIGTERM or SIGINT ends the git runs it started,
// with the helpers they started (a fetch's remote helper would otherwise run
// on for minutes); the coding-agent sessions live on in their tmux server.
TEST_F(LifecycleTest, TerminationEndsGitRunsButNotSessions) {
  fs::path bin = tmp.path() / "slow-git";
  fs::path pids = tmp.path() / "git-pids";
  fs::create_directories(bin);
  auto real = base::look_path("git");
  ASSERT_TRUE(real);
  // `git status` (the change list) hangs with a helper of its own and
  // writes both pids; every other command is the real git's.
  testsupport::write_file(bin / "git", R"(#!/bin/sh
case " $* " in *' status '*)
  sleep 300 &
  echo "$$ $!" > "$SLOW_GIT_PIDS"
  wait
  exit 1;;
esac
exec "$SLOW_GIT_REAL" "$@"
)");
  ::chmod((bin / "git").c_str(), 0755);

  for (int sig : {SIGTERM, SIGINT}) {
    const std::string id = "sig" + std::to_string(sig);
    SCOPED_TRACE(id);
    fs::remove(pids);
    start_agent(bin.string() + ":" + testsupport::path_with_fake_claude(),
                {"SLOW_GIT_PIDS=" + pids.string(), "SLOW_GIT_REAL=" + *real});
    auto created = call("POST", "/workspaces", id,
                        R"({"workspaceId":")" + id + R"(","branch":")" + id + R"(","repoPath":")" +
                            repo.string() + R"("})");
    ASSERT_EQ(created.status, 200) << created.body;
    ASSERT_EQ(call("POST", "/workspaces/" + id + "/start", id).status, 200);

    // The answer never comes: the agent ends first.
    std::jthread hanging([addr = agent->addr(), target = "/workspaces/" + id + "/changes",
                          auth = "Bearer " + token(id)] {
      http_request(addr, "GET", target, {{"Authorization", auth}}, "", std::chrono::seconds(30));
    });
    pid_t git_pid = 0, helper = 0;
    ASSERT_TRUE(testsupport::poll_until([&] {
      std::istringstream in(read_text(pids));
      return static_cast<bool>(in >> git_pid >> helper);
    }));

    ASSERT_EQ(::kill(agent->pid(), sig), 0);
    auto status = agent->wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, sig == SIGTERM ? "signal: terminated" : "signal: interrupt");
    bool ended = testsupport::poll_until(
        [&] { return testsupport::process_ended(git_pid) && testsupport::process_ended(helper); });
    if (!ended) ::kill(-git_pid, SIGKILL);
    EXPECT_TRUE(ended) << "git or its helper outlived the agent";
    EXPECT_TRUE(session_exists("ws-" + id));
  }
}

TEST_F(LifecycleTest, RouteRefusals) {
  struct Case {
    const char* name;
    std::string method, target, token_ws, body;
    int status;
    std::string message;
  } cases[] = {
      {"create with listing token", "POST", "/workspaces", "*", R"({"workspaceId":"w1"})", 401,
       "Ostrel token does not authorize this workspace"},
      {"create for another id", "POST", "/workspaces", "w2", R"({"workspaceId":"w1"})", 401,
       "Ostrel token does not authorize this workspace"},
      {"create unreadable body first", "POST", "/workspaces", "w2", "{", 400, "malformed JSON body"},
      {"create bad mode", "POST", "/workspaces", "w1", R"({"workspaceId":"w1","permissionMode":"yolo"})",
       400, "unknown permission mode \"yolo\""},
      {"create bypass local", "POST", "/workspaces", "w1",
       R"({"workspaceId":"w1","branch":"b","repoPath":"/tmp","permissionMode":"bypassPermissions"})", 400,
       "bypassPermissions is not allowed for a session in a folder on this machine"},
      {"list with workspace token", "GET", "/workspaces", "w1", "", 401,
       "Ostrel token does not authorize listing workspaces"},
      {"empty message", "POST", "/workspaces/w1/message", "w1", R"({"content":""})", 400,
       "message requires content"},
      {"start another workspace", "POST", "/workspaces/w2/start", "w1", "", 401,
       "Ostrel token does not authorize this workspace"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.token_ws, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json(r)["error"]["message"], c.message) << c.name;
    }
  }
  // Nothing was created by any refusal, and an empty listing is an array.
  EXPECT_FALSE(fs::exists(root / "facts" / "w1.json"));
  EXPECT_EQ(call("GET", "/workspaces", "*").body, "{\"workspaces\":[]}\n");
}

}  // namespace
