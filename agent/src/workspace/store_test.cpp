// Tests of the facts store and data-root paths, the lifecycle locks, the session environment and the git runner.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "tests/support/support.h"
#include "workspace/git.h"
#include "workspace/locks.h"
#include "workspace/service.h"
#include "workspace/session_env.h"
#include "workspace/store.h"
#include "workspace/summary.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ServiceOptions quiet_options() {
  ServiceOptions o;
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent", "PORT=9"};
  o.tmux = tmux::Settings{"test-unused-" + std::to_string(getpid()), "/dev/null"};
  return o;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = (tmp.path() / "root").string();
  Store store{root};

  fs::path facts_file(const std::string& id) const { return fs::path(root) / "facts" / (id + ".json"); }
};

TEST_F(StoreTest, FactsWithOnlyBranchesRoundTripWithExactlyThoseKeys) {
  write_file(facts_file("w1"), R"({"branch":"feat","baseBranch":"main"})");
  auto f = store.get("w1");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (WorkspaceFacts{.branch = "feat", .base_branch = "main"}));
  EXPECT_FALSE(f->in_place);

  ASSERT_TRUE(store.set("w2", WorkspaceFacts{.branch = "feat", .base_branch = "main"}));
  EXPECT_EQ(read_file(facts_file("w2")), R"({"branch":"feat","baseBranch":"main"})");
}

TEST_F(StoreTest, FullFactsAreWrittenCompactInKeyOrderAndReadBack) {
  WorkspaceFacts full{.branch = "b",
                      .base_branch = "main",
                      .permission_mode = "plan",
                      .repo_path = "/src/a <b>",
                      .in_place = true,
                      .claude_session_id = "sid",
                      .name = "a <b>",
                      .title = "T",
                      .created_at = "2026-01-31T09:15:00Z"};
  ASSERT_TRUE(store.set("w", full));
  EXPECT_EQ(read_file(facts_file("w")),
            "{\"branch\":\"b\",\"baseBranch\":\"main\",\"permissionMode\":\"plan\","
            "\"repoPath\":\"/src/a \\u003cb\\u003e\",\"inPlace\":true,\"claudeSessionId\":\"sid\","
            "\"name\":\"a \\u003cb\\u003e\",\"title\":\"T\",\"createdAt\":\"2026-01-31T09:15:00Z\"}");
  Store fresh{root};
  EXPECT_EQ(fresh.get("w"), full);
}

TEST_F(StoreTest, FactsFolderAndFileModes) {
  ASSERT_TRUE(store.set("w", WorkspaceFacts{.branch = "b"}));
  struct stat st;
  ASSERT_EQ(stat((fs::path(root) / "facts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(facts_file("w").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(facts_file("w").string() + ".tmp"));
}

TEST_F(StoreTest, InvalidFactsAreUnknownAndTheFailureIsNotCached) {
  write_file(facts_file("w"), R"({"branch":"b",)");
  EXPECT_FALSE(store.get("w"));
  write_file(facts_file("w"), R"({"branch":"b"} trailing)");
  EXPECT_FALSE(store.get("w"));
  write_file(facts_file("w"), R"({"branch":7})");
  EXPECT_FALSE(store.get("w"));
  EXPECT_FALSE(store.get("missing"));

  write_file(facts_file("w"), R"({"Branch":"b","unknown":1})");
  auto f = store.get("w");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->branch, "b");
}

TEST_F(StoreTest, CachedFactsSurviveTheFileBeingRemoved) {
  ASSERT_TRUE(store.set("w", WorkspaceFacts{.branch = "b", .repo_path = "/src/x"}));
  fs::remove(facts_file("w"));
  auto f = store.get("w");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->repo_path, "/src/x");
}

// Readers racing the writer must see the old record or the new one, never a
// truncated or half-written file.
TEST_F(StoreTest, ConcurrentReadersNeverSeeAPartialFactsFile) {
  ASSERT_TRUE(store.set("w", WorkspaceFacts{.branch = "start"}));
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      Store fresh{root};  // no cache: every read hits the file
      if (!fresh.get("w")) partial++;
      reads++;
    }
  });
  for (int i = 0; i < 300; i++) {
    ASSERT_TRUE(store.set("w", WorkspaceFacts{.branch = std::string(500 + i, 'x'),
                                                 .base_branch = "main"}));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
}

// A reader that misses the cache while a workspace is forgotten must not
// bring the old facts back into the cache from a file about to be deleted.
TEST_F(StoreTest, ForgottenFactsStayForgottenWhileOthersRead) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)store.get("w");
  });
  int stale = 0;
  for (int i = 0; i < 500; i++) {
    ASSERT_TRUE(store.set("w", WorkspaceFacts{.branch = "b", .repo_path = "/src/w"}));
    store.forget("w");
    if (store.get("w")) stale++;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(stale, 0);
  EXPECT_FALSE(fs::exists(facts_file("w")));
}

TEST_F(StoreTest, FailedFactsWritesAreReportedAndLeaveNoTemporaryFile) {
  // A folder where the facts file belongs: the rename fails.
  fs::create_directories(facts_file("dir"));
  auto r = store.set("dir", WorkspaceFacts{.branch = "b"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("write facts dir: rename " + facts_file("dir").string() +
                                                ".tmp " + facts_file("dir").string() + ": "));
  EXPECT_THAT(r.error().message(), HasSubstr("is a directory"));
  EXPECT_FALSE(fs::exists(facts_file("dir").string() + ".tmp"));
  // The cache takes nothing that is not on disk.
  EXPECT_FALSE(store.get("dir"));

  // A file where the facts folder belongs: the folder cannot be made.
  TempDir other;
  write_file(other.path() / "facts", "not a folder");
  Store blocked{other.str()};
  auto r2 = blocked.set("w", WorkspaceFacts{.branch = "b"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(),
            "write facts w: mkdir " + (other.path() / "facts").string() + ": not a directory");
}

// A write that fails (a folder where the temporary file goes: unlike a
// read-only folder, it stops root as well) leaves the old record in the
// cache and on disk.
TEST_F(StoreTest, AFailedWriteChangesNothingInMemory) {
  const WorkspaceFacts old{.branch = "b", .repo_path = "/src/x", .title = "old"};
  ASSERT_TRUE(store.set("w", old));
  fs::create_directories(facts_file("w").string() + ".tmp");
  WorkspaceFacts changed = old;
  changed.title = "new";
  auto r = store.set("w", changed);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("write facts w: open " + facts_file("w").string() + ".tmp: "));
  EXPECT_EQ(store.get("w"), old);
  EXPECT_EQ(Store(root).get("w"), old);
}

// What a power loss or a hand leaves of a facts file is damage, reported as
// such, never a workspace without facts; the file stays as it is.
TEST_F(StoreTest, DamagedFactsFilesAreErrorsNotNone) {
  struct Case {
    std::string name, text;
  } cases[] = {{"cut", R"({"branch":"b","baseBranch":"main","permissionMode":"pl)"},
               {"empty", ""},
               {"not-json", "\x00\x00garbage"},
               {"wrong-type", R"({"branch":7})"}};
  for (const Case& c : cases) write_file(facts_file(c.name), c.text);
  ASSERT_TRUE(store.set("good", WorkspaceFacts{.branch = "b"}));

  std::vector<std::string> reported;
  for (const base::Error& e : store.unreadable()) reported.push_back(e.message());
  ASSERT_EQ(reported.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    auto loaded = store.load(c.name);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_THAT(loaded.error().message(), StartsWith("read facts " + c.name + ": ")) << c.name;
    EXPECT_EQ(reported[i], loaded.error().message());
    EXPECT_FALSE(store.get(c.name)) << c.name;
    EXPECT_EQ(read_file(facts_file(c.name)), c.text) << c.name;
  }
  // No file at all is no facts, and no error.
  auto missing = store.load("missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A file put right is read again: the failure was never cached.
  write_file(facts_file("cut"), R"({"branch":"b","baseBranch":"main"})");
  auto mended = store.load("cut");
  ASSERT_TRUE(mended && *mended);
  EXPECT_EQ((*mended)->base_branch, "main");
}

TEST_F(StoreTest, WorktreePath) {
  const std::string default_path = root + "/workspaces/";
  ASSERT_TRUE(store.set("inplace", WorkspaceFacts{.repo_path = "/src/dir", .in_place = true}));
  ASSERT_TRUE(store.set("local", WorkspaceFacts{.repo_path = "/src/repo"}));
  ASSERT_TRUE(store.set("noRepo", WorkspaceFacts{.in_place = true}));
  EXPECT_EQ(store.worktree_path("inplace"), "/src/dir");
  EXPECT_EQ(store.worktree_path("local"), default_path + "local");
  EXPECT_EQ(store.worktree_path("noRepo"), default_path + "noRepo");
  EXPECT_EQ(store.worktree_path("unknown"), default_path + "unknown");
  EXPECT_EQ(store.cast_path("w"), root + "/casts/w/session.cast");
  EXPECT_EQ(store.facts_path("w"), root + "/facts/w.json");
  EXPECT_EQ(store.mirror_path(), root + "/repo.git");
  EXPECT_EQ(Store(root + "//").managed_worktree_path("w"), default_path + "w");
  EXPECT_EQ(Service::session_name("a1"), "ws-a1");
}

TEST(LockTableTest, ExcludesOnlyTheSameWorkspace) {
  LockTable locks;
  auto held = locks.lock("a");
  std::atomic<bool> same_taken{false}, other_taken{false};
  std::thread same([&] {
    auto l = locks.lock("a");
    same_taken = true;
  });
  std::thread other([&] {
    auto l = locks.lock("b");
    other_taken = true;
  });
  other.join();
  EXPECT_TRUE(other_taken);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(same_taken);
  held.unlock();
  same.join();
  EXPECT_TRUE(same_taken);
  // Released on scope exit: taking it again does not block.
  { auto again = locks.lock("a"); }
}

TEST(SessionEnvironmentTest, FiltersTheAgentsOwnKeysAndCollectsSecrets) {
  struct Case {
    std::vector<std::string> agent;
    std::vector<std::string> env;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {{"PORT=8080", "HOST=127.0.0.1", "ANTHROPIC_API_KEY="},
       {"HOST=127.0.0.1", "ANTHROPIC_API_KEY="},
       {}},
      {{"CLAUDE_CODE_OAUTH_TOKEN=tok", "A=1"}, {"CLAUDE_CODE_OAUTH_TOKEN=tok", "A=1"}, {"tok"}},
      {{"OSTREL_AGENT_ROOT=/r", "OSTREL_AGENT_SECRET=s", "NOEQUALS", "X=a=b", "port=1"},
       {"X=a=b", "port=1"},
       {}},
      {{"ANTHROPIC_API_KEY=k1", "anthropic_api_key=k2", "ANTHROPIC_API_KEY=k3"},
       {"ANTHROPIC_API_KEY=k1", "anthropic_api_key=k2", "ANTHROPIC_API_KEY=k3"},
       {"k1", "k3"}},
  };
  for (const auto& c : cases) {
    auto got = session_environment(c.agent);
    EXPECT_EQ(got.env, c.env);
    EXPECT_EQ(got.secrets, c.secrets);
  }
  ServiceOptions o = quiet_options();
  o.environment = std::vector<std::string>{"CLAUDE_CODE_OAUTH_TOKEN=tok", "PORT=1"};
  // The agent's own secret is handed over, never read from an environment.
  o.masked = {"agent-secret", ""};
  TempDir t;
  Service s{t.str(), o};
  EXPECT_EQ(s.env(), std::vector<std::string>{"CLAUDE_CODE_OAUTH_TOKEN=tok"});
  EXPECT_EQ(s.redaction_secrets(), (std::vector<std::string>{"tok", "agent-secret"}));
}

// Sets a variable of this process for one scope (tests run one at a time).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SessionEnvironmentTest, NoChildProcessSeesTheAgentsSecret) {
  TempDir t;
  const std::string secret = "agent-secret-9f8e7d";
  // Stand-ins for git and tmux, first on the PATH, that note the environment
  // they were given and run the real program.
  const fs::path bin = t.path() / "bin";
  const fs::path log = t.path() / "env.log";
  auto wrap = [&](const std::string& name) {
    auto real = base::look_path(name);
    ASSERT_TRUE(real) << name;
    write_file(bin / name, "#!/bin/sh\nenv >> '" + log.string() + "'\nexec '" + *real + "' \"$@\"\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  wrap("git");
  wrap("tmux");
  ScopedEnv path("PATH", bin.string() + ":" + base::env_or("PATH", "/usr/bin:/bin"));
  ScopedEnv own_secret("OSTREL_AGENT_SECRET", secret);

  const fs::path repo = t.path() / "repo";
  testsupport::init_repo(repo);
  const std::string root = (t.path() / "root").string();
  fs::create_directories(root);
  testsupport::git(t.path(), {"clone", "-q", "--bare", repo.string(), root + "/repo.git"});
  testsupport::git(fs::path(root) / "repo.git",
                   {"fetch", "-q", repo.string(), "+refs/heads/*:refs/remotes/origin/*"});
  fs::remove(log);

  ServiceOptions o;
  o.environment = base::environ_list();
  o.tmux = tmux::Settings{"test-unused-" + std::to_string(getpid()), "/dev/null"};
  Service svc{root, o};
  auto ctx = base::Context::background();
  // Every way the service starts git or tmux: the runner, the worktree of
  // the mirror, the summary's counts, and a tmux client.
  auto local = svc.create(ctx, "w1", "feat1", "", repo.string(), "", "");
  ASSERT_TRUE(local) << local.error().message();
  auto mirror = svc.create(ctx, "m1", "feat2", "main", "", "", "");
  ASSERT_TRUE(mirror) << mirror.error().message();
  Summaries summaries{svc.env()};
  summaries.begin("w1", *local, [] { return std::string(); });
  (void)summaries.of(ctx, "w1");
  summaries.end("w1");
  (void)svc.session_alive(ctx, "w1");

  std::string seen = read_file(log);
  EXPECT_THAT(seen, HasSubstr("GIT_TERMINAL_PROMPT=0"));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr(secret)));
}

TEST_F(StoreTest, GitRunner) {
  const GitRunner git{session_environment(*quiet_options().environment).env};
  auto ctx = base::Context::background();
  testsupport::init_repo(tmp.path() / "repo");
  const std::string repo = (tmp.path() / "repo").string();

  auto raw = git.raw(ctx, repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(*raw, "main\n");
  EXPECT_EQ(git.trimmed(ctx, repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");

  // No upstream: git exits 128 and says so on standard error.
  auto failed = git.trimmed(ctx, repo, {"rev-list", "--count", "@{upstream}..HEAD"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("git rev-list: exit status 128: fatal: "));
  EXPECT_THAT(failed.error().message(), ::testing::Not(::testing::EndsWith("\n")));

  // The first word names the run even when it is an option.
  auto opt = git.trimmed(ctx, repo, {"--literal-pathspecs", "diff", "nope-not-a-rev", "--"});
  ASSERT_FALSE(opt);
  EXPECT_THAT(opt.error().message(), StartsWith("git --literal-pathspecs: exit status 128: "));

  // Runs get the session environment (PORT filtered out) and
  // GIT_TERMINAL_PROMPT=0; a shell alias prints what git was given.
  auto env = git.trimmed(ctx, repo, {"-c", "alias.showenv=!env", "showenv"});
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_THAT(*env, HasSubstr("GIT_TERMINAL_PROMPT=0"));
  EXPECT_THAT(*env, HasSubstr("HOME=/nonexistent"));
  EXPECT_THAT(*env, ::testing::Not(HasSubstr("PORT=9")));

  // Cancellation kills the run, and the error still says why.
  auto cancelled = base::Context::with_cancel(ctx);
  cancelled->cancel();
  auto cut = git.trimmed(cancelled, repo, {"status"});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(base::canceled_error())) << cut.error().message();
  auto asked = git.query(cancelled, repo, {"status"});
  ASSERT_FALSE(asked);
  EXPECT_TRUE(asked.error().is(base::canceled_error())) << asked.error().message();
}

// A git that fails with a line per file (a full disk during a checkout)
// gives an error that keeps only the end of what it said.
TEST_F(StoreTest, GitOutputInAnErrorIsCutToItsEnd) {
  const GitRunner git{session_environment(*quiet_options().environment).env};
  testsupport::init_repo(tmp.path() / "repo");
  auto r = git.trimmed(base::Context::background(), (tmp.path() / "repo").string(),
                       {"-c", "alias.noisy=!seq 100000; echo no space left on device; exit 3",
                        "noisy"});
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  EXPECT_THAT(m, StartsWith("git -c: exit status 3: ..."));
  EXPECT_THAT(m, ::testing::EndsWith("99999\n100000\nno space left on device"));
  EXPECT_LE(m.size(), std::string("git -c: exit status 3: ...").size() + 2048);

  auto accents = [](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += "\xc3\xa9";  // é, two bytes
    return s;
  };
  struct Case {
    std::string output, want;
  } cases[] = {
      {std::string(2048, 'a'), std::string(2048, 'a')},
      {"x" + std::string(2048, 'a'), "..." + std::string(2048, 'a')},
      // Never half a character: the cut moves past the continuation bytes.
      {std::string(1024, 'a') + accents(1024) + "b", "..." + accents(1023) + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(output_tail(c.output), c.want);
}

TEST(GitRunnerTest, GitMissingFromPathFailsWithTheReasonAndNoOutput) {
  TempDir t;
  const GitRunner git{{"PATH=" + (t.path() / "empty").string()}};
  auto r = git.trimmed(base::Context::background(), t.str(), {"status"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "git status: exec: \"git\": executable file not found in $PATH: ");
}

}  // namespace
}  // namespace ostrel::workspace
