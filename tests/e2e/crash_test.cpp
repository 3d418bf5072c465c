// What a crash, a damaged facts file or a coding agent that cannot run leaves,
// through the real binary: the agent and its git run are killed together at a
// fixed point (the stopping git stand-in), then a restarted agent finishes
// the work.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/storage/storage_stand_in.h"
#include "tests/support/agent_process.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::git;
using testsupport::http_request;
using testsupport::HttpResponse;
using testsupport::poll_until;
using testsupport::read_file;
using testsupport::write_file;

class CrashTest : public e2e::AgentFixture {
 protected:
  fs::path mark = tmp.path() / "stopped";

  // The agent with the stopping git first on PATH; `stop_at` empty: every
  // git run is the real one.
  void start_agent(const std::string& stop_at = "",
                   const std::string& path = testsupport::path_with_fake_claude()) {
    auto real_git = base::look_path("git");
    ASSERT_TRUE(real_git);
    AgentFixture::start_agent(stop_git_dir() + ":" + path,
                              {"STOP_GIT_REAL=" + *real_git, "STOP_GIT_AT=" + stop_at,
                               "STOP_GIT_MARK=" + mark.string()});
  }
  // Stops at the run of `stop_at` after `skip` such runs went through.
  void start_agent_stopping(const std::string& stop_at, int skip) {
    auto real_git = base::look_path("git");
    ASSERT_TRUE(real_git);
    AgentFixture::start_agent(stop_git_dir() + ":" + testsupport::path_with_fake_claude(),
                              {"STOP_GIT_REAL=" + *real_git, "STOP_GIT_AT=" + stop_at,
                               "STOP_GIT_SKIP=" + std::to_string(skip), "STOP_GIT_MARK=" + mark.string()});
  }
  static std::string stop_git_dir() { return std::string(LUMARIS_SOURCE_DIR) + "/tests/stop_git"; }

  std::string create_body(const std::string& id, const std::string& branch) {
    return R"({"workspaceId":")" + id + R"(","branch":")" + branch + R"(","repoPath":")" +
           repo.string() + R"("})";
  }
  std::string error_of(const HttpResponse& r) {
    auto v = json(r);
    if (!v["error"].is_object()) return "<" + r.body + ">";
    return v["error"]["message"].get<std::string>();
  }
  size_t listed() { return json(call("GET", "/workspaces", "*"))["workspaces"].size(); }

  // Sends the request, waits until the stand-in has stopped, then kills the
  // agent and that git run's process group together, as a power loss would.
  // With SIGTERM only the agent is signalled, as a service manager stops it:
  // it ends its git runs itself (the stopped one is killed here only if
  // the agent left it).
  void crash_during(const std::string& method, const std::string& target, const std::string& id,
                    const std::string& body = "", int signal = SIGKILL) {
    fs::remove(mark);
    fs::remove(mark.string() + ".count");
    // The answer never comes: the agent dies first.
    std::jthread client([&] {
      (void)testsupport::http_request(agent->addr(), method, target,
                                      {{"Authorization", "Bearer " + token(id)}}, body);
    });
    ASSERT_TRUE(poll_until([&] { return fs::exists(mark); }, std::chrono::seconds(30)))
        << agent->stderr_text();
    const pid_t stopped = std::stoi(read_file(mark));
    const pid_t group = getpgid(stopped);
    ASSERT_GT(group, 1);
    ASSERT_NE(group, getpgrp());
    kill(agent->pid(), signal);
    if (signal == SIGKILL) kill(-group, SIGKILL);
    ASSERT_TRUE(agent->wait(std::chrono::seconds(10)));
    if (kill(stopped, 0) == 0) kill(-group, SIGKILL);
  }
};

// A create cut in the middle of its add, or after the add and before the
// facts, leaves nothing after a restart: no folder, registration, branch or
// facts. A destroy cut in its removal is finished by the restart.
TEST_F(CrashTest, CreateAndDestroyCutByACrashFinishAfterARestart) {
  const std::string wt = (root / "workspaces" / "c1").string();
  const std::string user_branches = git(repo, {"branch", "--list"});
  for (const std::string stop_at : {"worktree add", "after worktree add"}) {
    SCOPED_TRACE(stop_at);
    start_agent(stop_at);
    crash_during("POST", "/workspaces", "c1", create_body("c1", "feat"));
    EXPECT_NE(git(repo, {"branch", "--list", "feat"}), "");  // what the cut add made

    start_agent();
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find(wt), std::string::npos);
    EXPECT_EQ(git(repo, {"branch", "--list"}), user_branches);
    EXPECT_FALSE(fs::exists(root / "facts" / "c1.json"));
    EXPECT_TRUE(fs::is_empty(root / "journal"));
    EXPECT_EQ(listed(), 0u);
  }

  auto created = call("POST", "/workspaces", "c1", create_body("c1", "feat"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_TRUE(fs::exists(fs::path(wt) / "README.md"));
  EXPECT_EQ(git(wt, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat\n");
  std::string worktrees = git(repo, {"worktree", "list", "--porcelain"});
  EXPECT_EQ(worktrees.find("locked"), std::string::npos) << worktrees;
  EXPECT_EQ(worktrees.find(wt), worktrees.rfind(wt)) << worktrees;
  EXPECT_EQ(listed(), 1u);
  EXPECT_NE(read_file(root / "facts" / "c1.json").find(R"("branch":"feat")"), std::string::npos);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");

  start_agent("worktree remove");
  crash_during("POST", "/workspaces/c1/destroy", "c1");
  EXPECT_FALSE(fs::exists(fs::path(wt) / ".git"));
  EXPECT_TRUE(fs::exists(wt));

  start_agent();
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(fs::exists(root / "facts" / "c1.json"));
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find(wt), std::string::npos);
  EXPECT_TRUE(fs::is_empty(root / "journal"));
  auto destroyed = call("POST", "/workspaces/c1/destroy", "c1");
  ASSERT_EQ(destroyed.status, 200) << destroyed.body;
  EXPECT_NE(git(repo, {"branch", "--list", "feat"}), "");  // the branch is the user's to keep
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
}

// A restore over a workspace with newer work, cut at each step of its swap:
// after the restart the newest work is where the user left it, with its
// branch, facts and transcript, and nothing else is left. Cut once the
// swap is done, the restart finishes the restore instead.
TEST_F(CrashTest, RestoreCutAtEachStepPutsTheWorkBackOrFinishes) {
  testsupport::StorageStandIn storage;
  ASSERT_TRUE(storage.ok());
  const fs::path mirror = root / "repo.git";
  git(root, {"init", "-q", "--bare", mirror.string()});
  git(mirror, {"fetch", "-q", repo.string(), "main:main"});
  // The archive: branch b1 with a commit, a patch adding a file, a transcript.
  git(repo, {"checkout", "-q", "-b", "b1"});
  write_file(repo / "archived.txt", "archived\n");
  git(repo, {"add", "archived.txt"});
  git(repo, {"commit", "-q", "-m", "archived"});
  git(repo, {"checkout", "-q", "main"});
  git(repo, {"bundle", "create", "-q", storage.stored("/a/worktree.bundle"), "b1"});
  write_file(storage.stored("/a/uncommitted.patch"),
             "diff --git a/restored.txt b/restored.txt\nnew file mode 100644\n--- /dev/null\n"
             "+++ b/restored.txt\n@@ -0,0 +1 @@\n+restored\n");
  const std::string archived_transcript = "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n";
  write_file(storage.stored("/a/conversation.jsonl"), archived_transcript);
  const std::string body = R"({"branch":"b1","baseBranch":"main","sessionId":"sess-1","downloads":[)"
                           R"({"artifact":"bundle","url":")" + storage.url("/a/worktree.bundle") + R"("},)"
                           R"({"artifact":"patch","url":")" + storage.url("/a/uncommitted.patch") + R"("},)"
                           R"({"artifact":"conversation","url":")" + storage.url("/a/conversation.jsonl") + R"("}]})";

  start_agent();
  auto first = call("POST", "/workspaces/dst/restore", "dst", body);
  ASSERT_EQ(first.status, 200) << first.body;
  const fs::path w = root / "workspaces" / "dst";
  const fs::path projects = home / ".claude" / "projects";
  ASSERT_EQ(std::distance(fs::directory_iterator(projects), fs::directory_iterator()), 1);
  const fs::path project = fs::directory_iterator(projects)->path();
  const fs::path transcript = project / "sess-1.jsonl";
  ASSERT_EQ(read_file(transcript), archived_transcript);
  // The newest work, made after that restore.
  auto work = [&] {
    ASSERT_EQ(call("POST", "/workspaces/dst/stop", "dst").status, 200);
    write_file(w / "README.md", "the newest work, not committed\n");
    write_file(w / "mine.txt", "untracked work\n");
    fs::remove(w / "restored.txt");
    write_file(transcript, archived_transcript + "{\"type\":\"assistant\"}\n");
    write_file(root / "facts" / "dst.json", R"({"branch":"b1","baseBranch":"main","title":"mine"})");
  };
  auto folder = [](const fs::path& dir) {
    std::string names;
    for (const auto& e : fs::directory_iterator(dir)) names += e.path().filename().string() + " ";
    return names;
  };
  auto state = [&] {
    return "status: " + git(w, {"status", "--porcelain"}) + "readme: " + read_file(w / "README.md") +
           "mine: " + read_file(w / "mine.txt") + "head: " + git(w, {"symbolic-ref", "HEAD"}) +
           "facts: " + read_file(root / "facts" / "dst.json") + "\ntranscript: " + read_file(transcript) +
           "refs: " + git(mirror, {"for-each-ref"}) + "worktrees: " + git(mirror, {"worktree", "list", "--porcelain"}) +
           "workspaces: " + folder(root / "workspaces") + "\nproject: " + folder(project) +
           "\njournal: " + folder(root / "journal") + "\nuser's: " + git(repo, {"worktree", "list", "--porcelain"});
  };
  work();
  const std::string before = state();

  struct Cut {
    std::string at;
    int skip;
    bool finished;  // the restart finishes the restore rather than putting the work back
    int signal = SIGKILL;
  } cuts[] = {
      {"worktree add", 0, false},              // inside the add of the new worktree
      {"apply", 0, false},                     // the patch
      {"worktree repair", 0, false},           // the old worktree set aside
      {"worktree repair", 1, false},           // the new one in its place
      {"update-ref", 0, false},                // the branch
      {"symbolic-ref", 0, false},              // the new HEAD on it
      {"symbolic-ref", 0, false, SIGTERM},     // the same, the agent stopped by a plain SIGTERM
      {"rev-parse --verify refs/heads/b1", 0, false},  // the final check
      {"worktree repair", 2, true},            // done: the old worktree goes
      {"worktree remove", 0, true},            // and its registration
      {"update-ref -d", 0, true},              // and the import reference
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.at + " #" + std::to_string(cut.skip) + " signal " + std::to_string(cut.signal));
    start_agent_stopping(cut.at, cut.skip);
    crash_during("POST", "/workspaces/dst/restore", "dst", body, cut.signal);
    start_agent();
    if (!cut.finished) {
      EXPECT_EQ(state(), before);
      continue;
    }
    EXPECT_EQ(git(w, {"status", "--porcelain"}), "?? restored.txt\n");
    EXPECT_EQ(git(w, {"symbolic-ref", "HEAD"}), "refs/heads/b1\n");
    EXPECT_EQ(read_file(root / "facts" / "dst.json"), R"({"branch":"b1","baseBranch":"main"})");
    EXPECT_EQ(read_file(transcript), archived_transcript);
    EXPECT_EQ(folder(root / "workspaces"), "dst ");
    EXPECT_EQ(folder(project), "sess-1.jsonl ");
    EXPECT_EQ(folder(root / "journal"), "");
    EXPECT_EQ(git(mirror, {"for-each-ref", "refs/restore/"}), "");
    std::string list = git(mirror, {"worktree", "list", "--porcelain"});
    EXPECT_EQ(list.find("/dst"), list.rfind("/dst")) << list;
    EXPECT_EQ(list.find("locked"), std::string::npos) << list;
    work();
  }
}

// What a power loss or a hand leaves of a facts file: logged at start, left
// as it is, refused by start and archive, and destroy still works.
TEST_F(CrashTest, DamagedFactsAreLoggedRefusedAndDestroyable) {
  struct Case {
    std::string id, text;
  } cases[] = {{"cut", R"({"branch":"b-cut","baseBranch":"main","permissionMode":"pl)"},
               {"empty", ""},
               {"notjson", "branch = b"}};
  start_agent();
  for (const Case& c : cases) {
    ASSERT_EQ(call("POST", "/workspaces", c.id, create_body(c.id, "b-" + c.id)).status, 200);
  }
  agent.reset();
  for (const Case& c : cases) write_file(root / "facts" / (c.id + ".json"), c.text);
  start_agent();
  ASSERT_TRUE(poll_until([&] { return agent->stderr_text().find("listening") != std::string::npos; }));
  const std::string log = agent->stderr_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string refusal = "read facts " + c.id + ": ";
    EXPECT_NE(log.find(refusal), std::string::npos) << log;
    auto started = call("POST", "/workspaces/" + c.id + "/start", c.id);
    EXPECT_EQ(started.status, 500);
    EXPECT_EQ(error_of(started).rfind(refusal, 0), 0u) << started.body;
    auto archived = call("POST", "/workspaces/" + c.id + "/archive", c.id,
                         R"({"archivedAt":"2026-01-01T00:00:00Z","uploads":[{"artifact":"manifest.json","url":"http://127.0.0.1:9/x"}]})");
    EXPECT_EQ(archived.status, 500);
    EXPECT_EQ(error_of(archived).rfind(refusal, 0), 0u) << archived.body;
    EXPECT_FALSE(tmux.run({"has-session", "-t", "=ws-" + c.id}));
    EXPECT_EQ(read_file(root / "facts" / (c.id + ".json")), c.text);

    auto destroyed = call("POST", "/workspaces/" + c.id + "/destroy", c.id);
    EXPECT_EQ(destroyed.status, 200) << destroyed.body;
    EXPECT_FALSE(fs::exists(root / "facts" / (c.id + ".json")));
    EXPECT_FALSE(fs::exists(root / "workspaces" / c.id));
  }
}

// No `claude` on PATH: the start fails at once with the reason, is logged,
// and nothing reads as running.
TEST_F(CrashTest, AStartWithoutTheCodingAgentFails) {
  start_agent("", "/usr/bin:/bin");
  ASSERT_FALSE(base::look_path("claude", "/usr/bin:/bin")) << "a real claude is installed";
  ASSERT_EQ(call("POST", "/workspaces", "nc", create_body("nc", "b-nc")).status, 200);
  auto started = call("POST", "/workspaces/nc/start", "nc");
  EXPECT_EQ(started.status, 500);
  const std::string failure = "start ws-nc: session ended at once: ";
  EXPECT_EQ(error_of(started).rfind(failure, 0), 0u) << started.body;
  EXPECT_NE(agent->stderr_text().find(" " + failure), std::string::npos) << agent->stderr_text();
  EXPECT_NE(json(call("GET", "/workspaces/nc/summary", "nc"))["state"], "running");
  EXPECT_FALSE(tmux.run({"has-session", "-t", "=ws-nc"}));
}

}  // namespace
