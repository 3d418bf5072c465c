// Tests of launching, resuming and stopping sessions on a private tmux server.
#include "workspace/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "claude/command.h"
#include "tests/support/support.h"
#include "workspace/service.h"
#include "workspace/summary.h"
#include "workspace/test_sessions.h"
#include "workspace/transcript_location.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;
using testsupport::git;
using testsupport::poll_until;
using testsupport::read_file;
using testsupport::write_file;
using ::testing::AnyOf;

constexpr const char* kTrustText = "Yes, I trust this folder";

ReadyTimings fast_timings() {
  return ReadyTimings{
      .limit = 3000ms, .ready_after = 300ms, .enter_interval = 1000ms, .poll = 50ms};
}

bool contains(const Words& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}
bool has_key(const Words& env, const std::string& key) {
  return std::any_of(env.begin(), env.end(),
                     [&](const std::string& e) { return e.starts_with(key + "="); });
}

// The value of the one entry of `key`; a marker when there is none or several.
std::string getenv_of(const Words& env, const std::string& key) {
  std::string value = "<missing>";
  int n = 0;
  for (const std::string& e : env) {
    if (e.starts_with(key + "=")) {
      value = e.substr(key.size() + 1);
      n++;
    }
  }
  return n > 1 ? "<duplicated>" : value;
}

double seconds_since(base::Clock::time_point t) {
  return std::chrono::duration<double>(base::Clock::now() - t).count();
}

// Runs `op` on a thread with a context of its own and waits, up to a bound far
// above what it needs, for it to return. True when it did; one that did not
// is then cancelled (and its thread joined) before the answer.
bool returns_within_bound(const std::function<void(const base::ContextPtr&)>& op) {
  auto ctx = base::Context::with_cancel(base::Context::background());
  std::atomic<bool> returned{false};
  std::thread t([&] {
    op(ctx);
    returned = true;
  });
  bool in_time = poll_until([&] { return returned.load(); }, 20s);
  ctx->cancel();
  t.join();
  return in_time;
}

// Lines of a file (0 when it does not exist).
size_t line_count(const std::string& path) {
  if (!fs::exists(path)) return 0;
  std::string text = read_file(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A readiness wait that can end only by its prompt or its context.
constexpr ReadyTimings kEndless{.limit = 1h, .ready_after = 1h, .enter_interval = 1s, .poll = 50ms};

// A service on a private tmux server (one per test, so the environment given
// to the server's first session is the one every pane gets), with a data root
// and a home folder of its own, running the stand-in `claude`.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { make_service(); }

  void TearDown() override {
    service_.reset();  // stops recorders and summaries while the server still runs
    socket_.reset();
  }

  // A new service on a new tmux server; `adjust` changes its options last.
  void make_service(Words extra_env = {}, ReadyTimings timings = fast_timings(),
                    const std::function<void(ServiceOptions&)>& adjust = {}) {
    service_.reset();
    socket_ = std::make_unique<testsupport::TmuxSocket>();
    fs::create_directories(home());
    ServiceOptions o;
    o.environment = base::env_with(testing::agent_environment(home()), extra_env);
    o.tmux = tmux::Settings{socket_->name(), "/dev/null"};
    o.home = home();
    o.ready = timings;
    o.delivery = DeliveryTimings{.press_interval = 25ms, .limit = 10s};
    if (adjust) adjust(o);
    service_ = std::make_unique<Service>(root(), std::move(o));
  }

  std::string root() const { return (tmp_.path() / "root").string(); }
  std::string home() const { return (tmp_.path() / "home").string(); }
  std::string record_dir() const { return (tmp_.path() / "record").string(); }

  // The stand-in's switches, read when it starts.
  void stand_in_mode(const std::string& lines) {
    write_file(fs::path(home()) / ".fake-claude-mode", "record_dir=" + record_dir() + "\n" + lines);
  }

  // A workspace made from the repository `folder` (local), with its own worktree.
  void local_workspace(const std::string& id, WorkspaceFacts extra = {}) {
    extra.branch = "b-" + id;
    if (extra.base_branch.empty()) extra.base_branch = "main";
    extra.repo_path = (tmp_.path() / "repo").string();
    fs::create_directories(extra.repo_path);
    ASSERT_TRUE(service_->set_facts(id, extra));
    fs::create_directories(service_->worktree_path(id));
  }
  void mirror_workspace(const std::string& id) {
    ASSERT_TRUE(
        service_->set_facts(id, WorkspaceFacts{.branch = "b-" + id, .base_branch = "main"}));
    fs::create_directories(service_->worktree_path(id));
  }
  void in_place_workspace(const std::string& id, const std::string& conversation) {
    std::string folder = (tmp_.path() / ("inplace-" + id)).string();
    fs::create_directories(folder);
    ASSERT_TRUE(service_->set_facts(id, WorkspaceFacts{.branch = "main",
                                                       .base_branch = "main",
                                                       .repo_path = folder,
                                                       .in_place = true,
                                                       .claude_session_id = conversation}));
  }
  // A transcript file in the workspace's project folder.
  void add_transcript(const std::string& id, const std::string& file) {
    fs::path dir = claude_project_dir(home(), service_->worktree_path(id));
    write_file(dir / file, R"({"type":"user","message":{"role":"user","content":"hi"}})"
                           "\n");
  }

  // What the stand-in recorded at its last start, once it has (a slow
  // machine may end the readiness wait before the stand-in got that far).
  Words recorded(const char* file) {
    fs::path p = fs::path(record_dir()) / file;
    Words words;
    poll_until([&] {
      if (!fs::exists(p)) return false;
      auto j = nlohmann::json::parse(read_file(p), nullptr, false);
      if (!j.is_array()) return false;
      words = j.get<Words>();
      return true;
    });
    return words;
  }
  // Runs a launch and gives the argument list the stand-in was started with.
  template <class Op>
  Words argv_of(Op op) {
    fs::remove_all(record_dir());
    auto result = op();
    EXPECT_TRUE(result) << result.error().message();
    return recorded("argv.json");
  }

  std::string pane(const std::string& id) {
    auto text = service_->tmux().capture_pane(ctx_, Service::session_name(id));
    return text ? *text : "";
  }
  std::string pane_pid(const std::string& id) {
    std::string out;
    socket_->run({"display-message", "-p", "-t", "=ws-" + id + ":", "#{pane_pid}"}, &out);
    return out;
  }

  base::ContextPtr ctx_ = base::Context::background();
  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::TmuxSocket> socket_;  // outlives the service
  std::unique_ptr<Service> service_;
};

TEST(TrustDialog, RecognisesBothWordings) {
  EXPECT_TRUE(is_trust_dialog("Do you trust the files in this folder?\n> 1. Yes"));
  EXPECT_TRUE(is_trust_dialog("... Do you trust this folder? ..."));
  EXPECT_FALSE(is_trust_dialog("\u276f "));
  EXPECT_FALSE(is_trust_dialog("Trust The Files In This Folder"));  // matched as written
}

TEST(LaunchCommand, FollowsModeTranscriptAndConversationId) {
  const WorkspaceFacts loc{.branch = "b", .base_branch = "main", .repo_path = "/src/repo"};
  const WorkspaceFacts edit{
      .branch = "b", .base_branch = "main", .permission_mode = "default", .repo_path = "/src/repo"};
  const WorkspaceFacts mir{.branch = "b", .base_branch = "main"};
  const WorkspaceFacts ip{.branch = "main",
                          .base_branch = "main",
                          .repo_path = "/src/ip",
                          .in_place = true,
                          .claude_session_id = "conv-x"};
  const std::string o = "the orientation";
  auto cmd = [&](const std::optional<WorkspaceFacts>& facts, const claude::PermissionMode& fallback,
                 bool has_transcript) {
    return launch_command(facts, launch_permission_mode(facts, fallback), o, has_transcript);
  };
  struct Case {
    const char* name;
    Words got;
    Words want;
  };
  const Case cases[] = {
      {"local, no mode", cmd(loc, "", false), claude::command("acceptEdits", o)},
      {"local, continue", cmd(loc, "", true), claude::continue_command("acceptEdits", o)},
      {"mode from facts", cmd(edit, "", false), claude::command("default", o)},
      {"mirror", cmd(mir, "", false), claude::command("bypassPermissions", o)},
      {"unknown workspace", cmd(std::nullopt, "", false),
       claude::command("bypassPermissions", o)},
      {"in place, no transcript of X", cmd(ip, "", false),
       claude::session_command("conv-x", "acceptEdits", o)},
      {"mirror with default", cmd(mir, "plan", false), claude::command("plan", o)},
      {"local with default", cmd(loc, "plan", false), claude::command("plan", o)},
      {"facts beat the default", cmd(edit, "plan", false), claude::command("default", o)},
      {"in place, X exists", cmd(ip, "plan", true),
       claude::resume_command("conv-x", "plan", o)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The agent's default mode reaches the command of a workspace whose facts
// name none.
TEST_F(LaunchTest, DefaultPermissionModeReachesTheCommand) {
  make_service({}, fast_timings(), [](ServiceOptions& o) { o.default_permission_mode = "plan"; });
  stand_in_mode("");
  local_workspace("def");
  std::string orient = claude::orientation(service_->worktree_path("def"), "main");
  EXPECT_EQ(argv_of([&] { return service_->start(ctx_, "def", ""); }), claude::command("plan", orient));
}

// Without facts the worktree's own repository says where it came from: one
// of a folder on this machine never runs with bypassPermissions, one of
// the mirror does, as any workspace of the mirror.
TEST_F(LaunchTest, StartWithoutFactsAsksTheWorktreesRepository) {
  make_service();
  stand_in_mode("");
  const fs::path user = tmp_.path() / "user repo";
  testsupport::init_repo(user);
  const fs::path mirror = fs::path(root()) / "repo.git";
  fs::create_directories(root());
  git(fs::path(root()), {"init", "-q", "--bare", mirror.string()});
  git(mirror, {"fetch", "-q", user.string(), "main:main"});
  struct Case {
    const char* id;
    fs::path repo;
    const char* mode;
  } cases[] = {{"local", user, "acceptEdits"}, {"mirrored", mirror, "bypassPermissions"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string wt = service_->worktree_path(c.id);
    git(c.repo, {"worktree", "add", "-q", "-b", std::string("b-") + c.id, wt, "main"});
    ASSERT_FALSE(*service_->facts(c.id));
    EXPECT_EQ(argv_of([&] { return service_->start(ctx_, c.id, ""); }),
              claude::command(c.mode, claude::orientation(wt, "")));
    ASSERT_TRUE(service_->stop(ctx_, c.id));
  }
}

// One fresh tmux server per case: a pane gets its server's environment.
TEST_F(LaunchTest, StartRunsTheStandInWithTheSessionEnvironment) {
  for (const std::string token : {"", "tok-123"}) {
    SCOPED_TRACE("token=" + token);
    make_service({"PORT=8080", "HOST=127.0.0.1", "ANTHROPIC_API_KEY=", "OSTREL_AGENT_ROOT=/r",
                  "OSTREL_AGENT_SECRET=s3cret", "CLAUDE_CODE_OAUTH_TOKEN=inherited"});
    stand_in_mode("");
    fs::remove_all(record_dir());
    local_workspace("env");
    std::string worktree = service_->worktree_path("env");

    auto name = service_->start(ctx_, "env", token);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "ws-env");
    EXPECT_TRUE(service_->session_alive(ctx_, "env"));

    EXPECT_EQ(recorded("argv.json"),
              (Words{"claude", "--permission-mode", "acceptEdits", "--append-system-prompt",
                     claude::orientation(worktree, "main")}));
    Words env = recorded("env.json");
    EXPECT_TRUE(contains(env, "HOST=127.0.0.1"));
    EXPECT_TRUE(contains(env, "ANTHROPIC_API_KEY="));
    EXPECT_TRUE(contains(env, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"));
    EXPECT_TRUE(contains(env, "DISABLE_AUTOUPDATER=1"));
    EXPECT_TRUE(contains(env, "HOME=" + home()));
    for (const char* key : {"PORT", "OSTREL_AGENT_ROOT", "OSTREL_AGENT_SECRET"}) {
      EXPECT_FALSE(has_key(env, key)) << key;
    }
    // The routes pass no token, so an inherited one stays; a given one wins.
    std::string want_token = token.empty() ? "inherited" : token;
    EXPECT_EQ(getenv_of(env, "CLAUDE_CODE_OAUTH_TOKEN"), want_token);
    EXPECT_EQ(service_->redaction_secrets(), Words{"inherited"});

    // Launching also records the terminal and begins the summary.
    EXPECT_TRUE(fs::exists(service_->cast_path("env")));
    EXPECT_EQ(service_->summary_of(ctx_, "env").state, "running");
  }
}

TEST_F(LaunchTest, StartOfARunningSessionAnswersAtOnce) {
  // A wait would never end by itself.
  make_service({}, kEndless);
  stand_in_mode("");
  local_workspace("run");
  ASSERT_TRUE(service_->tmux().new_session(ctx_, "ws-run", service_->worktree_path("run"),
                                           {"claude", "--permission-mode", "acceptEdits"},
                                           service_->env()));
  ASSERT_TRUE(poll_until([&] { return pane("run").find(kPromptGlyph) != std::string::npos; }))
      << pane("run");
  std::string pid = pane_pid("run");
  ASSERT_FALSE(pid.empty());
  fs::remove_all(record_dir());

  base::Result<std::string> name = base::fail("not returned");
  ASSERT_TRUE(returns_within_bound([&](const base::ContextPtr& c) { name = service_->start(c, "run", ""); }))
      << "waited for a prompt that was already there";
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "ws-run");
  EXPECT_EQ(pane_pid("run"), pid);         // nothing new launched
  EXPECT_FALSE(fs::exists(record_dir()));  // the stand-in did not start again
  EXPECT_FALSE(fs::exists(service_->cast_path("run")));  // no recording begun
  EXPECT_EQ(service_->summary_of(ctx_, "run").state, "running");
}

TEST_F(LaunchTest, StopEndsRecordingSummaryAndSessionAndMayBeRepeated) {
  EXPECT_TRUE(service_->stop(ctx_, "never-started"));
  stand_in_mode("");
  local_workspace("s");
  ASSERT_TRUE(service_->start(ctx_, "s", ""));
  ASSERT_TRUE(service_->session_alive(ctx_, "s"));

  ASSERT_TRUE(service_->stop(ctx_, "s"));
  EXPECT_FALSE(service_->session_alive(ctx_, "s"));
  auto summary = service_->summary_of(ctx_, "s");
  EXPECT_EQ(summary.state, "exited");
  EXPECT_TRUE(summary.ended_at.has_value());
  std::string cast = read_file(service_->cast_path("s"));
  EXPECT_TRUE(cast.starts_with(R"({"version":2,)")) << cast;
  EXPECT_FALSE(fs::exists(service_->cast_path("s") + ".pipe"));

  EXPECT_TRUE(service_->stop(ctx_, "s"));
  EXPECT_EQ(service_->summary_of(ctx_, "s").state, "exited");

  // Started again within the same run of the agent: a fresh running summary.
  ASSERT_TRUE(service_->start(ctx_, "s", ""));
  auto again = service_->summary_of(ctx_, "s");
  EXPECT_EQ(again.state, "running");
  EXPECT_EQ(again.ended_at, std::nullopt);
}

// A stop while the start still waits for the coding agent: the start reports
// no session that is gone, and no summary is left running.
TEST_F(LaunchTest, StopDuringTheReadinessWaitFailsTheStart) {
  for (const char* op : {"start", "resume"}) {
    SCOPED_TRACE(op);
    // No prompt while this launch waits; only its prompt or the stop can end
    // the wait.
    make_service({}, ReadyTimings{.limit = 1h, .ready_after = 300ms, .enter_interval = 1s,
                                  .poll = 50ms});
    stand_in_mode("prompt_delay_ms=3600000\n");
    local_workspace("sw");
    base::Result<std::string> launched = base::fail("not returned");
    std::thread stopper;
    bool returned = returns_within_bound([&](const base::ContextPtr& c) {
      stopper = std::thread([&] {
        if (poll_until([&] { return service_->session_alive(ctx_, "sw"); })) {
          EXPECT_TRUE(service_->stop(ctx_, "sw"));
        }
      });
      launched = op == std::string("start") ? service_->start(c, "sw", "") : service_->resume(c, "sw", "");
    });
    stopper.join();
    ASSERT_TRUE(returned) << "the launch went on waiting for a stopped session";
    ASSERT_FALSE(launched);
    EXPECT_TRUE(launched.error().is(stopped_while_starting_error())) << launched.error().message();
    EXPECT_EQ(launched.error().message(), "start ws-sw: session stopped while starting");
    EXPECT_FALSE(service_->session_alive(ctx_, "sw"));
    EXPECT_NE(service_->summary_of(ctx_, "sw").state, "running");

    // The next start is not affected.
    stand_in_mode("");
    ASSERT_TRUE(service_->start(ctx_, "sw", ""));
    EXPECT_EQ(service_->summary_of(ctx_, "sw").state, "running");
  }
}

// tmux would run the coding agent in the agent's own working folder instead.
TEST_F(LaunchTest, StartWithoutTheWorkspaceFolderLaunchesNothing) {
  stand_in_mode("");
  ASSERT_TRUE(service_->set_facts("nf", WorkspaceFacts{.branch = "b-nf", .base_branch = "main"}));
  auto name = service_->start(ctx_, "nf", "");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "tmux new-session ws-nf: chdir " +
                                        service_->worktree_path("nf") +
                                        ": no such file or directory: ");
  EXPECT_FALSE(service_->session_alive(ctx_, "nf"));
  EXPECT_FALSE(fs::exists(service_->cast_path("nf")));
  EXPECT_EQ(service_->summary_of(ctx_, "nf").state, "starting");
}

// A coding agent that cannot run, or ends before it is ready, is a failed
// start that says why, with nothing left running; one that lives on without
// ever showing its prompt still starts.
TEST_F(LaunchTest, ASessionThatEndsAtOnceIsAFailedStart) {
  const fs::path bin = tmp_.path() / "dying-bin";
  fs::create_directories(bin);
  // tmux 3.3 drops what a command wrote when it ends before tmux read it:
  // this one ends only once its line shows in the pane (within ten seconds),
  // which a fixed pause did not ensure on a loaded machine. Ending at once
  // then, before the readiness wait has looked, its line is found only in
  // what the dead pane scrolled away.
  write_file(bin / "claude",
             "#!/bin/sh\necho 'claude: cannot read its settings'\ni=0\n"
             "until tmux capture-pane -p -t \"$TMUX_PANE\" | grep -q 'cannot read' || [ $i -ge 100 ]; do\n"
             "  sleep 0.1; i=$((i + 1))\ndone\nexit 3\n");
  fs::permissions(bin / "claude", fs::perms::owner_all);
  struct Case {
    std::string name, path, cause, lines;
  } cases[] = {
      {"missing", "/usr/bin:/bin", "exit status 127: ostrel-launch: run claude: no such file or directory",
       "ostrel-launch: run claude: no such file or directory"},
      {"dying", bin.string() + ":/usr/bin:/bin", "exit status 3: claude: cannot read its settings",
       "claude: cannot read its settings"},
  };
  for (const Case& c : cases) {
    // The wait ends when the pane does; its limit only has to outlast the
    // stand-in.
    make_service({"PATH=" + c.path}, ReadyTimings{.limit = 30s, .ready_after = 300ms,
                                                  .enter_interval = 1000ms, .poll = 50ms});
    local_workspace(c.name);
    for (bool resume : {false, true}) {
      auto started = resume ? service_->resume(ctx_, c.name, "") : service_->start(ctx_, c.name, "");
      ASSERT_FALSE(started) << c.name;
      // tmux may not have learnt the exit status yet; the lines are kept.
      EXPECT_THAT(started.error().message(),
                  AnyOf("start ws-" + c.name + ": session ended at once: " + c.cause,
                        "start ws-" + c.name + ": session ended at once: " + c.lines));
      EXPECT_FALSE(service_->session_alive(ctx_, c.name)) << c.name;
      EXPECT_NE(service_->summary_of(ctx_, c.name).state, "running") << c.name;
    }
  }

  // Alive without a prompt: the wait runs out and the start succeeds.
  make_service({}, ReadyTimings{.limit = 500ms, .ready_after = 100ms, .enter_interval = 1s, .poll = 50ms});
  stand_in_mode("prompt_delay_ms=60000\n");
  local_workspace("slow");
  ASSERT_TRUE(service_->start(ctx_, "slow", ""));
  EXPECT_TRUE(service_->session_alive(ctx_, "slow"));
  EXPECT_EQ(service_->summary_of(ctx_, "slow").state, "running");
  // From then on the session ends with its command: no dead pane lingers.
  std::string pid = pane_pid("slow");
  ASSERT_GT(std::atoi(pid.c_str()), 0) << pid;
  ::kill(std::atoi(pid.c_str()), SIGKILL);
  EXPECT_TRUE(poll_until([&] { return !service_->session_alive(ctx_, "slow"); }));
}

// Damaged facts may have named a mode or a conversation: nothing starts.
TEST_F(LaunchTest, DamagedFactsStartNothing) {
  stand_in_mode("");
  local_workspace("d");
  write_file(fs::path(root()) / "facts" / "d.json", R"({"branch":"b-d","permissionMode":"pl)");
  make_service();
  for (bool resume : {false, true}) {
    auto started = resume ? service_->resume(ctx_, "d", "") : service_->start(ctx_, "d", "");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message().rfind("read facts d: ", 0), 0u) << started.error().message();
    EXPECT_FALSE(service_->session_alive(ctx_, "d"));
  }
  EXPECT_FALSE(service_->changes(ctx_, "d"));
}

TEST_F(LaunchTest, TrustQuestionIsAnsweredOnlyForFoldersOnThisMachine) {
  stand_in_mode("trust=1\n");
  local_workspace("here");
  ASSERT_TRUE(service_->start(ctx_, "here", ""));
  EXPECT_TRUE(poll_until([&] { return pane("here").find(kPromptGlyph) != std::string::npos; }))
      << pane("here");

  mirror_workspace("far");
  auto t0 = base::Clock::now();
  ASSERT_TRUE(service_->start(ctx_, "far", ""));
  EXPECT_GE(seconds_since(t0), 3.0) << "the wait must run out, not end early";
  EXPECT_NE(pane("far").find(kTrustText), std::string::npos);
  EXPECT_TRUE(service_->session_alive(ctx_, "far"));  // starting goes on all the same
}

// A pane that keeps asking the trust question and logs every Enter it gets.
TEST_F(LaunchTest, TrustQuestionEntersAreAtLeastASecondApart) {
  std::string log = (tmp_.path() / "enters.log").string();
  std::string script =
      "printf 'Do you trust this folder?\\n\\n \\342\\235\\257 Yes, proceed\\n   No, exit\\n'; "
      "while IFS= read -r l; do echo >> '" +
      log + "'; done";
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accept" : "leave");
    fs::remove(log);
    ASSERT_TRUE(service_->tmux().new_session(ctx_, "ws-q", tmp_.str(), {"sh", "-c", script},
                                             service_->env()));
    ASSERT_TRUE(poll_until([&] { return is_trust_dialog(pane("q")); }));
    double waited = 0;
    if (accept) {
      // Let it press three times, then end the wait.
      auto c = base::Context::with_cancel(ctx_);
      auto t0 = base::Clock::now();
      std::thread waiter([&] { wait_until_ready(c, service_->tmux(), "ws-q", true, kEndless); });
      bool pressed = poll_until([&] { return line_count(log) >= 3; }, 20s);
      c->cancel();
      waiter.join();
      waited = seconds_since(t0);
      ASSERT_TRUE(pressed) << line_count(log) << " Enters";
    } else {
      auto t0 = base::Clock::now();
      wait_until_ready(ctx_, service_->tmux(), "ws-q", false, fast_timings());
      EXPECT_GE(seconds_since(t0), 3.0);  // no prompt ever: the wait runs to its limit
    }
    ASSERT_TRUE(service_->tmux().kill_session(ctx_, "ws-q"));

    const size_t enters = line_count(log);
    if (!accept) {
      EXPECT_EQ(enters, 0u);
      continue;
    }
    // A second at least between two Enters: however late the pane noted
    // them, no more fit into the time the wait ran than one per second.
    EXPECT_LE(enters, 1 + static_cast<size_t>(waited)) << "in " << waited << " s";
  }
}

TEST_F(LaunchTest, PromptCountsOnlyAfterTheReadyDelayAndCancelEndsTheWait) {
  // Limits far beyond the waits: only the prompt or the cancellation can end them.
  const ReadyTimings timings{.limit = 1h, .ready_after = 1200ms, .enter_interval = 1s, .poll = 50ms};
  ASSERT_TRUE(service_->tmux().new_session(ctx_, "ws-p", tmp_.str(),
                                           {"sh", "-c", "printf '\\342\\224\\200\\342\\224\\200\\n\\342\\235\\257 '; sleep 60"},
                                           service_->env()));
  ASSERT_TRUE(poll_until([&] { return pane("p").find(kPromptGlyph) != std::string::npos; }));
  auto t0 = base::Clock::now();
  EXPECT_TRUE(returns_within_bound([&](const base::ContextPtr& c) {
    wait_until_ready(c, service_->tmux(), "ws-p", true, timings);
    EXPECT_FALSE(c->done()) << "ended by the bound, not by the prompt";
  }));
  EXPECT_GE(seconds_since(t0), 1.2);

  ASSERT_TRUE(service_->tmux().new_session(ctx_, "ws-n", tmp_.str(), {"sh", "-c", "sleep 60"},
                                           service_->env()));
  EXPECT_TRUE(returns_within_bound([&](const base::ContextPtr& c) {
    std::thread canceller([&] { c->cancel(); });
    wait_until_ready(c, service_->tmux(), "ws-n", true, timings);
    canceller.join();
  }));
}

// Screens drawn as `claude` draws them, the wait judged by what it does: a
// pane that died with the trust question on it ends the wait at once; any
// other question is not the prompt and gets no key, whatever `accept` says.
TEST_F(LaunchTest, QuestionsAreNotThePromptAndADeadPaneEndsTheWait) {
  const std::string log = (tmp_.path() / "keys.log").string();
  const std::string api_key_question =
      "printf '\\342\\224\\200\\342\\224\\200\\n  Do you want to use this API key?\\n\\n"
      "    Yes\\n  \\342\\235\\257 No (recommended)\\n'; ";
  const std::string trust_question =
      "printf ' Quick safety check: Is this a project you created or one you trust?\\n\\n"
      " \\342\\235\\257 No, exit\\n   Yes, I trust this folder\\n'; ";
  struct Case {
    const char* name;
    std::string script;
    bool dies;
  } cases[] = {
      {"trust question, then the pane dies", trust_question + "sleep 0.3; exit 1", true},
      {"API-key question", api_key_question + "while IFS= read -r l; do echo >> '" + log + "'; done", false},
  };
  const ReadyTimings timings{.limit = 1500ms, .ready_after = 0ms, .enter_interval = 1s, .poll = 50ms};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    ASSERT_TRUE(service_->tmux().new_session(ctx_, "ws-d", tmp_.str(), {"sh", "-c", c.script},
                                             service_->env(), /*keep_dead_pane=*/true));
    if (c.dies) {
      ASSERT_TRUE(poll_until([&] { return service_->tmux().pane_end(ctx_, "ws-d").has_value(); }));
      // Limits far beyond the wait: only the dead pane can end it.
      EXPECT_TRUE(returns_within_bound([&](const base::ContextPtr& bound) {
        wait_until_ready(bound, service_->tmux(), "ws-d", true, kEndless);
        EXPECT_FALSE(bound->done()) << "ended by the bound, not by the dead pane";
      }));
    } else {
      ASSERT_TRUE(poll_until([&] { return pane("d").find("API key") != std::string::npos; }));
      auto t0 = base::Clock::now();
      wait_until_ready(ctx_, service_->tmux(), "ws-d", true, timings);
      EXPECT_GE(seconds_since(t0), 1.5) << "a question is not the prompt";
      EXPECT_EQ(line_count(log), 0u) << "no key goes to a question other than the trust question";
    }
    ASSERT_TRUE(service_->tmux().kill_session(ctx_, "ws-d"));
  }
}

TEST_F(LaunchTest, ResumeContinuesTheConversationAndReplacesTheSession) {
  stand_in_mode("");
  local_workspace("r");
  std::string orient = claude::orientation(service_->worktree_path("r"), "main");
  auto start = [&] { return service_->start(ctx_, "r", ""); };
  auto resume = [&] { return service_->resume(ctx_, "r", ""); };

  EXPECT_EQ(argv_of(start), claude::command("acceptEdits", orient));
  std::string pid = pane_pid("r");
  // No conversation yet: `claude --continue` would refuse to start, so the
  // resume starts the session the way a start does.
  EXPECT_EQ(argv_of(resume), claude::command("acceptEdits", orient));
  EXPECT_NE(pane_pid("r"), pid);
  EXPECT_EQ(resume(), "ws-r");

  ASSERT_TRUE(service_->stop(ctx_, "r"));
  EXPECT_EQ(argv_of(start), claude::command("acceptEdits", orient));
  ASSERT_TRUE(service_->stop(ctx_, "r"));
  add_transcript("r", "earlier.jsonl");
  EXPECT_EQ(argv_of(start), claude::continue_command("acceptEdits", orient));

  // A prompt whose delivery was not confirmed belongs to the run that a
  // resume replaces: the new run has it pasted afresh, not just an Enter
  // pressed on its empty prompt.
  stand_in_mode("silent=1\n");
  ASSERT_FALSE(service_->send_message("r", "typed before"));
  stand_in_mode("");
  ASSERT_TRUE(resume());
  auto sent = service_->send_message("r", "typed before");
  EXPECT_TRUE(sent) << sent.error().message();
}

TEST_F(LaunchTest, InPlaceWorkspaceKeepsItsConversationId) {
  stand_in_mode("");
  const std::string id = "11111111-2222-4333-8444-555555555555";
  in_place_workspace("ip", id);
  add_transcript("ip", "another-conversation.jsonl");  // not the id's: still a new conversation
  std::string orient = claude::orientation(service_->worktree_path("ip"), "main");
  auto start = [&] { return service_->start(ctx_, "ip", ""); };
  auto resume = [&] { return service_->resume(ctx_, "ip", ""); };

  EXPECT_EQ(argv_of(start), claude::session_command(id, "acceptEdits", orient));
  EXPECT_EQ(argv_of(resume), claude::session_command(id, "acceptEdits", orient));
  add_transcript("ip", id + ".jsonl");
  EXPECT_EQ(argv_of(resume), claude::resume_command(id, "acceptEdits", orient));
  ASSERT_TRUE(service_->stop(ctx_, "ip"));
  EXPECT_EQ(argv_of(start), claude::resume_command(id, "acceptEdits", orient));
}

// With an engine, every operation goes to it; tmux is never asked.
class FakeEngine final : public Engine {
 public:
  base::Status start_session(const base::ContextPtr&, const std::string& id,
                             const std::string& folder) override {
    std::lock_guard l(mu);
    calls.push_back("start " + id + " " + folder);
    if (fail) return base::fail("engine down");
    if (!dies) sessions++;
    return {};
  }
  base::Status send_message(const std::string&, const std::string&) override { return {}; }
  void stop_session(const std::string& id) override {
    std::lock_guard l(mu);
    calls.push_back("stop " + id);
    sessions = 0;
  }
  bool active(const std::string&) override { return sessions > 0; }
  std::string conversation_log(const std::string&) override { return ""; }

  std::mutex mu;
  Words calls;
  std::atomic<int> sessions{0};
  bool fail = false;
  bool dies = false;  // starts answer success, but no session is left
};

TEST_F(LaunchTest, EngineTakesEverySessionOperation) {
  auto engine = std::make_shared<FakeEngine>();
  make_service({}, fast_timings(), [&](ServiceOptions& o) { o.engine = engine; });
  mirror_workspace("j");
  std::string wt = service_->worktree_path("j");

  EXPECT_EQ(service_->start(ctx_, "j", ""), "ws-j");
  EXPECT_TRUE(service_->session_alive(ctx_, "j"));
  EXPECT_EQ(service_->summary_of(ctx_, "j").state, "running");
  EXPECT_EQ(service_->resume(ctx_, "j", ""), "ws-j");
  EXPECT_TRUE(service_->stop(ctx_, "j"));
  EXPECT_FALSE(service_->session_alive(ctx_, "j"));
  EXPECT_EQ(service_->summary_of(ctx_, "j").state, "exited");
  EXPECT_EQ(engine->calls, (Words{"start j " + wt, "start j " + wt, "stop j"}));
  EXPECT_FALSE(fs::exists(service_->cast_path("j")));

  engine->fail = true;
  auto failed = service_->start(ctx_, "j", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "engine down");
  EXPECT_EQ(service_->summary_of(ctx_, "j").state, "exited");  // not begun again on failure

  engine->fail = false;
  engine->dies = true;
  for (bool resume : {false, true}) {
    auto ended = resume ? service_->resume(ctx_, "j", "") : service_->start(ctx_, "j", "");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "start ws-j: session ended at once: the engine has no session");
    EXPECT_NE(service_->summary_of(ctx_, "j").state, "running");
  }
}

}  // namespace
}  // namespace ostrel::workspace
