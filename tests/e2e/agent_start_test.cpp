// Start-up of the real agent binary: the environment it reads, the address
// line, the log lines, the exit statuses, and the HTTP frame as a client sees
// it through the real listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "auth/auth.h"
#include "base/process.h"
#include "tests/support/agent_process.h"
#include "tests/support/http_connection.h"
#include "tests/support/support.h"

namespace {

using testsupport::AgentProcess;
using testsupport::HttpConnection;

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Mints a token for `workspace` with the test secret, expiring `exp_in` seconds from now; a
// negative `exp_in` such as -2 gives a token already expired, which the "expired" case uses.
std::string token_for(const std::string& workspace, int64_t exp_in = 300) {
  ostrel::protocol::OstrelTokenClaims c{.workspace_id = workspace, .project_id = "p",
                                        .computer_id = "device", .user_id = "desktop",
                                        .exp = std::time(nullptr) + exp_in};
  return ostrel::auth::mint(c, kSecret);
}

// Each test gets a fresh temp folder that is both HOME and the parent of the data root "root".
class AgentStartTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;

  // The environment without a secret: the data root under the temp folder, loopback host, and
  // PORT=0 so the agent binds a free port of its own choosing.
  std::vector<std::string> base_env() const {
    return {"OSTREL_AGENT_ROOT=" + tmp.str() + "/root", "HOST=127.0.0.1", "PORT=0",
            "HOME=" + tmp.str()};
  }
  // Appends `extra` after the base entries; some cases repeat a key already set here (root, port),
  // and those tests expect the agent to use the added value.
  std::vector<std::string> env_with(std::vector<std::string> extra) const {
    auto env = base_env();
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
};

TEST_F(AgentStartTest, AddressLineAndListeningLogName) {
  AgentProcess agent(env_with({std::string("OSTREL_AGENT_SECRET=") + kSecret}));
  ASSERT_FALSE(agent.addr().empty()) << agent.stderr_text();
  // The address line must be the whole of stdout.
  EXPECT_EQ(agent.stdout_text(), "OSTREL_AGENT_ADDR=" + agent.addr() + "\n");
  EXPECT_TRUE(agent.addr().starts_with("127.0.0.1:"));
  // With PORT=0 asked for, this shows the agent reports the port it actually bound.
  EXPECT_NE(agent.addr(), "127.0.0.1:0");
  std::string want = "ostrel-agent listening on " + agent.addr() + " (root=" + tmp.str() + "/root)\n";
  // The listening line may come after the address line, so stderr is polled.
  ASSERT_TRUE(testsupport::poll_until([&] { return agent.stderr_text().find(want) != std::string::npos; }))
      << agent.stderr_text();
  // Every log line starts with "YYYY/MM/DD HH:MM:SS ".
  std::string log = agent.stderr_text();
  // "YYYY/MM/DD HH:MM:SS " is 20 characters: the slashes sit at offsets 4 and 7, the space at 10,
  // the first colon at 13 and the trailing space at 19.
  ASSERT_GE(log.size(), 20u);
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[7], '/');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log[13], ':');
  EXPECT_EQ(log[19], ' ');
  // Made private for its lock, which is all the start puts there.
  namespace fs = std::filesystem;
  // Masked to permission bits: the root must be 0700 and the lock file 0600.
  EXPECT_EQ(fs::status(tmp.path() / "root").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp.path() / "root" / "agent.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Whoever starts them, two agents never share a data root: the second ends
// before it touches anything, and the root is free again once the first ends.
TEST_F(AgentStartTest, OneAgentPerDataRoot) {
  const std::string secret = std::string("OSTREL_AGENT_SECRET=") + kSecret;
  auto first = std::make_unique<AgentProcess>(env_with({secret}));
  ASSERT_FALSE(first->addr().empty()) << first->stderr_text();
  const std::string root = tmp.str() + "/root";
  // The root with a trailing slash must be recognised as the same root; the expected message names
  // it without the slash.
  for (const std::string& given : {root, root + "/"}) {
    AgentProcess second(env_with({secret, "OSTREL_AGENT_ROOT=" + given}));
    // The second agent must end by itself within 10 seconds; `wait` answers its exit status as
    // text.
    auto status = second.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << given;
    EXPECT_EQ(*status, "exit status 1");
    EXPECT_EQ(second.stdout_text(), "");
    std::string want = "lock " + root + "/agent.lock: an agent is already running on " + root + ": stop it first\n";
    EXPECT_NE(second.stderr_text().find(want), std::string::npos) << second.stderr_text();
  }
  // The first agent still answers after the refused starts.
  auto health = HttpConnection(first->addr()).request("GET", "/health", {}, "");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The first agent is dropped before the third starts, so the third only gets an address if the
  // lock was released.
  first.reset();
  AgentProcess third(env_with({secret}));
  EXPECT_FALSE(third.addr().empty()) << third.stderr_text();
}

TEST_F(AgentStartTest, FrameSeenThroughTheRealListener) {
  AgentProcess agent(env_with({std::string("OSTREL_AGENT_SECRET=") + kSecret}));
  ASSERT_FALSE(agent.addr().empty()) << agent.stderr_text();
  const std::string w1 = token_for("w1");
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string want;
  };
  // Two 401 bodies: `invalid` for a missing, malformed or expired token, `scope` for a valid token
  // that names another workspace.
  const std::string invalid = R"({"error":{"code":"UNAUTHORIZED","message":"invalid Ostrel token"}})" "\n";
  const std::string scope =
      R"({"error":{"code":"UNAUTHORIZED","message":"Ostrel token does not authorize this workspace"}})" "\n";
  // "small b" shows the scheme is case-sensitive; a "*" token is refused on id routes and on
  // "/events"; "/pty" refuses a token given only in the Authorization header.
  const Case cases[] = {
      {"health", "GET", "/health", {}, "", 200, "{\"status\":\"ok\"}\n"},
      {"head health", "HEAD", "/health", {}, "", 200, ""},
      {"unknown path", "GET", "/workspaces/w1", {}, "", 404, "404 page not found\n"},
      {"delete on the listing", "DELETE", "/workspaces", {}, "", 405, "Method Not Allowed\n"},
      {"get on a start path", "GET", "/workspaces/w1/start", {}, "", 405, "Method Not Allowed\n"},
      {"no token", "POST", "/workspaces/w1/message", {}, "", 401, invalid},
      {"small b", "POST", "/workspaces/w1/message", {{"Authorization", "bearer " + w1}}, "", 401, invalid},
      {"expired", "POST", "/workspaces/w1/message", {{"Authorization", "Bearer " + token_for("w1", -2)}}, "", 401, invalid},
      {"other workspace", "POST", "/workspaces/w2/start", {{"Authorization", "Bearer " + w1}}, "", 401, scope},
      {"listing token on an id route", "POST", "/workspaces/w1/stop", {{"Authorization", "Bearer " + token_for("*")}}, "", 401, scope},
      {"empty message body", "POST", "/workspaces/w1/message", {{"Authorization", "Bearer " + w1}}, "", 400,
       R"({"error":{"code":"INVALID_REQUEST","message":"malformed JSON body"}})" "\n"},
      {"stream with listing token", "GET", "/events?token=" + token_for("*"), {}, "", 401, invalid},
      {"stream with Bearer only", "GET", "/pty", {{"Authorization", "Bearer " + w1}}, "", 401, invalid},
  };
  // One connection serves every case, so each answer, the HEAD one without a body included, must
  // be framed so the next request still reads correctly.
  HttpConnection conn(agent.addr());
  for (const auto& c : cases) {
    auto r = conn.request(c.method, c.target, c.headers, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.want) << c.name;
    // Every 405 answer must name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_FALSE(r->header("Allow").empty()) << c.name;
    }
  }
}

TEST_F(AgentStartTest, ClientLeavingInTheMiddleOfAnAnswerDoesNotEndTheAgent) {
  AgentProcess agent(env_with({std::string("OSTREL_AGENT_SECRET=") + kSecret}));
  ASSERT_FALSE(agent.addr().empty());
  // Many requests whose answers are never read, then the connections are
  // reset: writes into a dead socket must not kill the agent.
  for (int i = 0; i < 20; i++) {
    HttpConnection conn(agent.addr());
    std::string many;
    // 200 pipelined requests in one write, so the agent has many answers still to write.
    for (int j = 0; j < 200; j++) many += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.send_raw(many);
    // A linger of zero makes closing the socket reset the connection rather than end it normally.
    linger l{1, 0};
    setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  // An empty answer from `wait` means the agent is still running after 300 ms.
  EXPECT_FALSE(agent.wait(std::chrono::milliseconds(300)).has_value());
  auto r = HttpConnection(agent.addr()).request("GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(AgentStartTest, FatalStartsExitWithStatusOneAndNoAddressLine) {
  // A port that is taken.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string port = std::to_string(ntohs(sa.sin_port));

  const std::string secret = std::string("OSTREL_AGENT_SECRET=") + kSecret;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string log;
  };
  // Logs ending in ": " are matched as prefixes, since the cause that follows varies; the "Plan"
  // case shows mode names are case-sensitive; the jcode socket path comes from /tmp, from
  // XDG_RUNTIME_DIR without doubling its trailing slash, or from JCODE_API_SOCKET.
  const Case cases[] = {
      {"secret unset", base_env(), "OSTREL_AGENT_SECRET is required\n"},
      {"secret empty", env_with({"OSTREL_AGENT_SECRET="}), "OSTREL_AGENT_SECRET is required\n"},
      {"unknown permission mode", env_with({secret, "OSTREL_DEFAULT_PERMISSION_MODE=nope"}),
       "OSTREL_DEFAULT_PERMISSION_MODE: unknown permission mode \"nope\"\n"},
      {"permission mode in other case", env_with({secret, "OSTREL_DEFAULT_PERMISSION_MODE=Plan"}),
       "OSTREL_DEFAULT_PERMISSION_MODE: unknown permission mode \"Plan\"\n"},
      {"port in use", env_with({secret, "PORT=" + port}), "address already in use\n"},
      {"port that is no number", env_with({secret, "PORT=http-nope"}), "listen tcp 127.0.0.1:http-nope: "},
      {"jcode engine, default socket", env_with({secret, "OSTREL_ENGINE=jcode"}),
       "jcode engine: dial /tmp/jcode-api.sock: "},
      {"jcode engine, run-time folder", env_with({secret, "OSTREL_ENGINE=jcode", "XDG_RUNTIME_DIR=/run/user/7/"}),
       "jcode engine: dial /run/user/7/jcode-api.sock: "},
      {"jcode engine, socket given", env_with({secret, "OSTREL_ENGINE=jcode", "JCODE_API_SOCKET=/x/j.sock"}),
       "jcode engine: dial /x/j.sock: "},
  };
  // Each fatal setting must exit with status 1 and print no address line.
  for (const auto& c : cases) {
    AgentProcess agent(c.env);
    auto status = agent.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, "exit status 1") << c.name;
    EXPECT_EQ(agent.stdout_text(), "") << c.name;
    EXPECT_NE(agent.stderr_text().find(c.log), std::string::npos) << c.name << ": " << agent.stderr_text();
  }
  // Closed only after the loop, so the port stays taken for the "port in use" case.
  close(taken);
}

TEST_F(AgentStartTest, SettingsThatStartNormally) {
  const std::string secret = std::string("OSTREL_AGENT_SECRET=") + kSecret;
  // All of these must start: an empty permission mode, OSTREL_ENGINE=JCODE with a socket that does
  // not exist (unlike the lowercase cases above), and EXIT_WITH_PARENT=01 while the test, its
  // parent, is alive.
  const std::vector<std::string> cases[] = {
      env_with({secret, "OSTREL_DEFAULT_PERMISSION_MODE="}),
      env_with({secret, "OSTREL_DEFAULT_PERMISSION_MODE=bypassPermissions"}),
      env_with({secret, "OSTREL_ENGINE=JCODE", "JCODE_API_SOCKET=/nonexistent"}),
      env_with({secret, "OSTREL_AGENT_EXIT_WITH_PARENT=01"}),
  };
  for (const auto& env : cases) {
    AgentProcess agent(env);
    // The last entry names the case in a failure message.
    EXPECT_FALSE(agent.addr().empty()) << env.back() << ": " << agent.stderr_text();
  }
}

// The secret is read and then wiped from the block that /proc/PID/environ
// shows to every process of the user, coding-agent sessions included.
TEST_F(AgentStartTest, SecretIsGoneFromTheProcessEnvironmentBlock) {
  AgentProcess agent(env_with({std::string("OSTREL_AGENT_SECRET=") + kSecret, "MARKER=after"}));
  ASSERT_FALSE(agent.addr().empty()) << agent.stderr_text();
  std::string block = testsupport::read_file("/proc/" + std::to_string(agent.pid()) + "/environ");
  // Finding the marker shows the block was readable and that entries after the secret are still
  // there.
  EXPECT_NE(block.find(std::string("MARKER=after") + '\0'), std::string::npos);  // the block was read
  EXPECT_EQ(block.find(kSecret), std::string::npos);
  // Even the first 8 characters must be gone, so a partial wipe fails too.
  EXPECT_EQ(block.find(std::string(kSecret).substr(0, 8)), std::string::npos);
  // The agent kept the value it read: its token is accepted (the body check
  // comes after the token's).
  auto r = HttpConnection(agent.addr())
               .request("POST", "/workspaces/w1/message", {{"Authorization", "Bearer " + token_for("w1")}}, "");
  ASSERT_TRUE(r);
  // A 400 rather than a 401 shows the token passed, since the empty body is rejected only after
  // the token check.
  EXPECT_EQ(r->status, 400) << r->body;
}

TEST_F(AgentStartTest, ExitsWithZeroWhenItsParentIsGone) {
  // The shell starts the agent in the background and ends at once, so the
  // agent's parent is gone before its first check.
  std::string out = tmp.str() + "/out", err = tmp.str() + "/err";
  base::Command cmd;
  // The script's $0, $1 and $2 are the agent binary and the two output files; the agent runs in
  // the background and the shell prints its pid and ends at once.
  cmd.argv = {"sh", "-c", "\"$0\" >\"$1\" 2>\"$2\" & echo $!", testsupport::agent_binary(), out, err};
  cmd.env = env_with({std::string("OSTREL_AGENT_SECRET=") + kSecret, "OSTREL_AGENT_EXIT_WITH_PARENT=1"});
  auto r = base::run(base::Context::background(), cmd);
  ASSERT_TRUE(r.ok());
  // The pid is printed with a trailing newline, where stoi stops.
  pid_t pid = std::stoi(r.out);
  bool gone = testsupport::poll_until([pid] { return testsupport::process_ended(pid); },
                                      std::chrono::seconds(8));
  // An agent that is still alive is killed so it does not outlive the test.
  if (!gone) kill(pid, SIGKILL);
  ASSERT_TRUE(gone);
  std::string log = testsupport::read_file(err);
  EXPECT_NE(log.find("ostrel-agent: parent "), std::string::npos) << log;
  EXPECT_NE(log.find(" exited; shutting down\n"), std::string::npos) << log;
  // The address line was written before the agent noticed its parent was gone.
  EXPECT_TRUE(testsupport::read_file(out).starts_with("OSTREL_AGENT_ADDR=127.0.0.1:"));
}

}  // namespace
