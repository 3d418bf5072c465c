// The real agent binary with sessions run by the jcode engine stand-in:
// start-up, workspace routes, message delivery, summaries and the event
// stream over the engine, and what the routes answer when the engine fails.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "auth/auth.h"
#include "base/json.h"
#include "tests/fake_jcode/fake_jcode.h"
#include "tests/support/agent_process.h"
#include "tests/support/net/stream_client.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::AgentProcess;
using testsupport::FakeJcode;
using testsupport::HttpResponse;
using Value = base::json::Value;

class JcodeEngineTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  testsupport::TmuxSocket tmux;
  // The agent gets this secret through OSTREL_AGENT_SECRET, and token() signs with it, so the two
  // always agree.
  std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  fs::path root = tmp.path() / "root";
  fs::path repo = tmp.path() / "repo";
  std::string socket = (tmp.path() / "jcode.sock").string();
  std::unique_ptr<FakeJcode> engine;
  std::unique_ptr<AgentProcess> agent;

  // The engine is built before the agent so its socket already listens when the agent connects at
  // start-up; PORT=0 lets the agent pick its own port, and an empty addr() is taken as a failed
  // start, reported with the agent's stderr.
  void start_agent(FakeJcode::Handler handler = FakeJcode::standard) {
    fs::create_directories(tmp.path() / "home");
    fs::create_directories(root);
    testsupport::init_repo(repo);
    engine = std::make_unique<FakeJcode>(socket, std::move(handler));
    agent = std::make_unique<AgentProcess>(std::vector<std::string>{
        "HOME=" + (tmp.path() / "home").string(), "PATH=" + testsupport::path_with_fake_claude(),
        "LANG=C.UTF-8", "OSTREL_AGENT_SECRET=" + secret, "OSTREL_AGENT_ROOT=" + root.string(),
        "HOST=127.0.0.1", "PORT=0", "OSTREL_TMUX_SOCKET=" + tmux.name(), "OSTREL_TMUX_CONFIG=/dev/null",
        "OSTREL_ENGINE=jcode", "JCODE_API_SOCKET=" + socket, "GIT_AUTHOR_NAME=T",
        "GIT_AUTHOR_EMAIL=t@e", "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@e"});
    ASSERT_FALSE(agent->addr().empty()) << agent->stderr_text();
  }

  // Each call mints a fresh token that expires 300 seconds later; the workspace "*" is what the
  // listing route is called with.
  std::string token(const std::string& workspace) {
    ostrel::protocol::OstrelTokenClaims c{.workspace_id = workspace, .project_id = "p",
                                          .computer_id = "device", .user_id = "desktop",
                                          .exp = std::time(nullptr) + 300};
    return ostrel::auth::mint(c, secret);
  }

  // A request that gets no answer records a failure and yields a default HttpResponse, so the
  // caller's own checks still run.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& workspace,
                    const std::string& body = "") {
    auto r = testsupport::http_request(agent->addr(), method, target,
                                       {{"Authorization", "Bearer " + token(workspace)}}, body);
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(HttpResponse{});
  }

  // The whole body must be one JSON value; otherwise the failure is recorded and a default Value
  // comes back.
  Value json(const HttpResponse& r) {
    auto v = base::json::parse(r.body, base::json::Extent::kWholeText);
    EXPECT_TRUE(v) << r.body;
    return v.value_or(Value());
  }

  void create(const std::string& id) {
    auto created = call("POST", "/workspaces", id,
                        R"({"workspaceId":")" + id + R"(","branch":"b-)" + id + R"(","repoPath":")" +
                            repo.string() + R"("})");
    ASSERT_EQ(created.status, 200) << created.body;
  }

  // The id is looked up in the full listing; an id that is not listed counts as a failure, not
  // merely as not running.
  bool running(const std::string& id) {
    auto listed = json(call("GET", "/workspaces", "*"));
    for (const auto& w : listed["workspaces"]) {
      if (w["workspaceId"] == id) return w["running"] == true;
    }
    ADD_FAILURE() << id << " not listed";
    return false;
  }
};

TEST_F(JcodeEngineTest, WorkspaceLifeThroughTheEngine) {
  start_agent();
  // The agent greets the engine with hello as request id 0 before any workspace route is called,
  // so the first line is always the handshake.
  ASSERT_TRUE(engine->wait_lines(1));
  EXPECT_EQ(engine->lines()[0],
            R"({"v":1,"id":0,"req":"hello","min_version":1,"max_version":1,"client":"ostrel-agent"})");
  const std::string logged = "ostrel-agent: jcode engine (server=fake-jcode via " + socket + ")\n";
  EXPECT_NE(agent->stderr_text().find(logged), std::string::npos) << agent->stderr_text();

  create("jc1");
  EXPECT_FALSE(running("jc1"));
  auto started = call("POST", "/workspaces/jc1/start", "jc1");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"result\":\"ws-jc1\"}\n");
  // Starting the workspace sends create_session as the next request, id 1, with the worktree under
  // root/workspaces as working_dir.
  ASSERT_TRUE(engine->wait_lines(2));
  EXPECT_EQ(engine->lines()[1],
            R"({"v":1,"id":1,"req":"create_session","working_dir":")" + (root / "workspaces/jc1").string() + "\"}");
  EXPECT_TRUE(running("jc1"));

  auto ws = testsupport::WsClient::connect(agent->addr(), "/events-ws?token=" + token("jc1"));
  ASSERT_TRUE(ws) << ws.error().message();
  auto sent = call("POST", "/workspaces/jc1/message", "jc1", R"({"content":"hello there"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.body, "{\"result\":\"sent\"}\n");

  // The engine's turn reaches the event stream as assistant messages of one
  // uuid (a flush tick may show the turn part-way first).
  Value reply;
  // Reads at most 20 frames and skips any event whose t is not message. Every message seen must be
  // the assistant's with uuid jc-1-0, so a flushed part of the turn passes until its last content
  // block reads the echo.
  for (int i = 0; i < 20 && reply.is_null(); i++) {
    auto frame = (*ws)->read();
    ASSERT_TRUE(frame) << frame.error().message();
    Value data = json(HttpResponse{.body = *frame})["data"];
    if (data["t"] != "message") continue;
    EXPECT_EQ(data["role"], "assistant");
    EXPECT_EQ(data["uuid"], "jc-1-0");
    if (data["content"].back()["text"] == "echo: hello there") reply = data;
  }
  ASSERT_FALSE(reply.is_null());
  EXPECT_TRUE(testsupport::poll_until([&] {
    // null until the summary has read the reply
    return json(call("GET", "/workspaces/jc1/summary", "jc1"))["lastAssistantMessage"] ==
           "echo: hello there";
  }));

  // Stop, then start: a new engine session over a fresh transcript.
  EXPECT_EQ(call("POST", "/workspaces/jc1/stop", "jc1").body, "{\"result\":\"stopped\"}\n");
  // After stop there is no engine session, so a message fails with 500 naming the workspace rather
  // than being queued.
  EXPECT_FALSE(running("jc1"));
  auto unsent = call("POST", "/workspaces/jc1/message", "jc1", R"({"content":"x"})");
  EXPECT_EQ(unsent.status, 500);
  EXPECT_EQ(json(unsent)["error"]["message"], "jcode: no session for workspace jc1");
  ASSERT_EQ(call("POST", "/workspaces/jc1/resume", "jc1").status, 200);
  EXPECT_TRUE(running("jc1"));
  // The resumed session starts its transcript file empty.
  EXPECT_EQ(testsupport::read_file(root / "conversations/jc1.jsonl"), "");

  // The engine goes away: messages fail, the agent and its listing go on,
  // and the workspace still counts as running.
  engine->close_connection();
  ASSERT_TRUE(testsupport::poll_until([&] {
    auto r = call("POST", "/workspaces/jc1/message", "jc1", R"({"content":"y"})");
    return r.status == 500 && json(r)["error"]["message"] == "jcode: connection closed: EOF";
  }));
  // Losing the engine fails only the message route: the listing still answers 200.
  auto listed = call("GET", "/workspaces", "*");
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(running("jc1"));
}

TEST_F(JcodeEngineTest, EngineRefusingTheSessionFailsTheStart) {
  // Every request except create_session gets the standard answer; create_session gets an error
  // frame with code E_DIR. The agent wraps it as "jcode start jc2: jcode: create_session:
  // <message> (<code>)" under code INTERNAL with status 500.
  start_agent([](FakeJcode& f, const Value& frame) {
    if (frame.value("req", "") != "create_session") return FakeJcode::standard(f, frame);
    Value r = FakeJcode::reply(frame, "error");
    r["code"] = "E_DIR";
    r["message"] = "no such folder";
    f.send_json(r);
  });
  create("jc2");
  auto started = call("POST", "/workspaces/jc2/start", "jc2");
  EXPECT_EQ(started.status, 500);
  EXPECT_EQ(started.body,
            R"x({"error":{"code":"INTERNAL","message":"jcode start jc2: jcode: create_session: no such folder (E_DIR)"}})x"
            "\n");
  // A refused session does not leave the workspace marked running.
  EXPECT_FALSE(running("jc2"));
}

}  // namespace
