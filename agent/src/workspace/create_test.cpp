// Tests of workspace creation and removal: worktrees, in-place folders, facts.
#include "workspace/create.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/support.h"
#include "workspace/service.h"
#include "workspace/store.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::git;
using testsupport::TempDir;
using testsupport::write_file;

class CreateTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = (tmp.path() / "root").string();
  Service svc{root, options()};
  fs::path repo = tmp.path() / "repo";
  base::ContextPtr ctx = base::Context::background();

  static ServiceOptions options() {
    ServiceOptions o;
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                             "GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@e",
                                             "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@e"};
    o.tmux = tmux::Settings{"test-unused-" + std::to_string(getpid()), "/dev/null"};
    return o;
  }

  void SetUp() override { testsupport::init_repo(repo); }

  base::Result<std::string> create(const std::string& id, const std::string& branch,
                                   const std::string& base, const std::string& folder,
                                   const std::string& mode = "") {
    return svc.create(ctx, id, branch, base, folder, mode, "title");
  }
  std::string worktrees() { return git(repo, {"worktree", "list", "--porcelain"}); }
  // The facts recorded for the workspace, read back from the facts file under
  // `at` (the service's data root when empty).
  std::optional<WorkspaceFacts> recorded(const std::string& id, const std::string& at = "") const {
    return Store(at.empty() ? root : at).get(id);
  }
};

TEST_F(CreateTest, RefusesBadBranchNamesAndBypassBeforeAnything) {
  for (std::string bad : {"-x", "+a:b", "a:b", "refs/*", "*"}) {
    auto r = create("w1", bad, "", repo.string());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid branch name");
    auto r2 = create("w1", "ok", bad, repo.string());
    ASSERT_FALSE(r2) << bad;
    EXPECT_EQ(r2.error().message(), "invalid branch name");
  }
  auto b = create("w1", "feat", "", repo.string(), "bypassPermissions");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(bypass_refused_error()));
  EXPECT_FALSE(recorded("w1"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "workspaces" / "w1"));
}

TEST_F(CreateTest, WorktreeFromLocalRepositoryAndCreateTwice) {
  git(repo, {"checkout", "-q", "-b", "dev"});
  fs::create_directories(repo / "sub");
  auto wt = create("w1", "feat", "", (repo / "sub").string());
  ASSERT_TRUE(wt) << wt.error().message();
  EXPECT_EQ(*wt, root + "/workspaces/w1");
  EXPECT_TRUE(fs::exists(fs::path(*wt) / "README.md"));  // the whole repository
  EXPECT_EQ(git(*wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat\n");
  auto facts = recorded("w1");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->repo_path, repo.string());
  EXPECT_EQ(facts->name, "repo");
  EXPECT_EQ(facts->base_branch, "dev");  // the folder's current branch
  EXPECT_FALSE(facts->in_place);
  EXPECT_TRUE(std::regex_match(facts->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // Again: same answer, first creation time kept, no second worktree.
  facts->created_at = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(svc.set_facts("w1", *facts));
  auto again = create("w1", "feat", "", repo.string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *wt);
  EXPECT_EQ(recorded("w1")->created_at, "2020-01-01T00:00:00Z");
  auto list = worktrees();
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n') > 0, true);
  EXPECT_EQ(list.find("workspaces/w1"), list.rfind("workspaces/w1"));
}

TEST_F(CreateTest, ExistingBranchFailsAndForgetsNewFacts) {
  git(repo, {"branch", "taken"});
  auto r = create("w1", "taken", "", repo.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("worktree add: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(recorded("w1"));
  EXPECT_FALSE(fs::exists(root + "/facts/w1.json"));
}

// The start point: with a base branch, origin's copy fetched now, then the
// local branch, then HEAD; without one, HEAD and no fetch at all.
TEST_F(CreateTest, StartPointFollowsTheBaseBranch) {
  const fs::path upstream = tmp.path() / "upstream";
  const fs::path clone = tmp.path() / "clone";
  testsupport::init_repo(upstream);
  git(tmp.path(), {"clone", "-q", upstream.string(), clone.string()});
  git(clone, {"checkout", "-q", "-b", "dev"});
  write_file(clone / "dev.txt", "dev\n");
  git(clone, {"add", "dev.txt"});
  git(clone, {"commit", "-q", "-m", "dev only"});
  git(clone, {"checkout", "-q", "main"});
  write_file(upstream / "later.txt", "later\n");
  git(upstream, {"add", "later.txt"});
  git(upstream, {"commit", "-q", "-m", "after the clone"});
  auto rev = [](const fs::path& dir, const std::string& what) { return git(dir, {"rev-parse", what}); };
  const std::string head = rev(clone, "HEAD"), dev = rev(clone, "dev");
  const std::string old_origin = rev(clone, "origin/main"), new_origin = rev(upstream, "main");
  ASSERT_NE(old_origin, new_origin);

  struct Case {
    std::string id, base, want_start, want_origin_main;
  } cases[] = {
      {"none", "", head, old_origin},           // no fetch without a base branch
      {"local", "dev", dev, old_origin},        // origin has no dev: the local branch
      {"unknown", "nope", head, old_origin},    // neither: HEAD
      {"fetched", "main", new_origin, new_origin},  // fetched, and origin/ wins over main
  };
  for (const auto& c : cases) {
    auto wt = create(c.id, "b-" + c.id, c.base, clone.string());
    ASSERT_TRUE(wt) << c.id << ": " << wt.error().message();
    EXPECT_EQ(rev(*wt, "HEAD"), c.want_start) << c.id;
    EXPECT_EQ(rev(clone, "origin/main"), c.want_origin_main) << c.id;
  }
}

// The folder that holds the worktrees is made like any other of the agent's
// folders (0755, errors as "mkdir PATH: reason"); a local workspace that
// cannot be made is forgotten, one of the mirror keeps its facts.
TEST_F(CreateTest, WorktreesFolder) {
  const mode_t old_mask = umask(0);
  auto made = create("w0", "feat0", "", repo.string());
  umask(old_mask);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st{};
  ASSERT_EQ(stat((root + "/workspaces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  TempDir other;
  Service blocked{other.str(), options()};
  write_file(other.path() / "workspaces", "not a folder");
  const std::string want = "mkdir " + (other.path() / "workspaces").string() + ": not a directory";
  auto local = blocked.create(ctx, "w1", "feat1", "", repo.string(), "", "");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), want);
  EXPECT_FALSE(recorded("w1", other.str()));
  auto mirror = blocked.create(ctx, "m1", "feat1", "main", "", "", "");
  ASSERT_FALSE(mirror);
  EXPECT_EQ(mirror.error().message(), want);
  EXPECT_TRUE(recorded("m1", other.str()));
}

TEST_F(CreateTest, FolderErrors) {
  auto rel = create("w1", "b", "", "relative/dir");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "folder path must be absolute, got \"relative/dir\"");
  auto missing = create("w1", "b", "", (tmp.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (tmp.path() / "missing").string() + " is not a folder");
}

TEST_F(CreateTest, AGitThatCannotRunNeverMakesAFolderInPlace) {
  fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain);
  fs::path bins = tmp.path() / "bins";
  // A `git` without the execute bit is not found; one whose interpreter is
  // missing is found and fails to start.
  write_file(bins / "noexec" / "git", "#!/bin/sh\nexit 0\n");
  write_file(bins / "broken" / "git", "#!/nonexistent/interpreter\n");
  fs::permissions(bins / "broken" / "git", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string path;
    std::string error_start;
  } cases[] = {
      {"no git", (bins / "empty").string(),
       R"(git rev-parse: exec: "git": executable file not found in $PATH)"},
      {"not executable", (bins / "noexec").string(),
       R"(git rev-parse: exec: "git": executable file not found in $PATH)"},
      {"cannot start", (bins / "broken").string(),
       "git rev-parse: fork/exec " + (bins / "broken" / "git").string() + ": no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServiceOptions o = options();
    o.environment->front() = "PATH=" + tc.path;
    Service no_git{root, o};
    for (const fs::path& folder : {plain, repo}) {
      auto r = no_git.create(ctx, "w1", "feat", "", folder.string(), "", "");
      ASSERT_FALSE(r) << folder << " became " << *r;
      EXPECT_EQ(r.error().message().rfind(tc.error_start, 0), 0u) << r.error().message();
      EXPECT_FALSE(recorded("w1"));
    }
  }

  // A request that ends while git inspects the folder fails the same way.
  auto ended = base::Context::with_cancel(ctx);
  ended->cancel();
  auto r = svc.create(ended, "w2", "feat", "", plain.string(), "", "");
  ASSERT_FALSE(r);
  EXPECT_FALSE(recorded("w2"));
}

TEST_F(CreateTest, FactsDescribeTheWorktreeThatExists) {
  // Creates of one workspace, at once and one after another, with other
  // branches: one worktree is made, and the facts name its branch.
  std::vector<std::thread> creators;
  std::vector<base::Result<std::string>> results(4, base::fail("not run"));
  for (size_t i = 0; i < results.size(); i++) {
    creators.emplace_back([&, i] { results[i] = create("w1", "feat" + std::to_string(i), "", repo.string()); });
  }
  for (auto& t : creators) t.join();
  const std::string wt = root + "/workspaces/w1";
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, wt);
  }
  auto on_branch = [&] { return git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}); };
  EXPECT_EQ(recorded("w1")->branch + "\n", on_branch());

  auto again = create("w1", "other", "main", repo.string());
  ASSERT_TRUE(again) << again.error().message();
  auto facts = recorded("w1");
  EXPECT_EQ(facts->branch + "\n", on_branch());
  EXPECT_EQ(facts->base_branch, "main");  // the folder's branch when the first create ran
  EXPECT_EQ(facts->title, "title");
  std::string list = worktrees();
  EXPECT_EQ(list.find("workspaces/w1"), list.rfind("workspaces/w1"));

  // A failed create leaves the facts of the worktree that was there before.
  fs::path other_repo = tmp.path() / "other";
  testsupport::init_repo(other_repo);
  git(other_repo, {"branch", "taken"});
  ASSERT_TRUE(svc.destroy(ctx, "w1"));
  ASSERT_TRUE(create("w3", "feat-w3", "", repo.string()));
  auto kept = recorded("w3");
  fs::remove_all(root + "/workspaces/w3");
  auto failed = create("w3", "taken", "", other_repo.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(recorded("w3"), kept);
}

TEST_F(CreateTest, EndingTheFetchEndsEveryProcessGitStarted) {
  // Orphans are adopted here, so that their end can be seen and a survivor
  // cleaned up.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const fs::path upstream = tmp.path() / "upstream";
  testsupport::init_repo(upstream);
  const fs::path pid_file = tmp.path() / "helper.pid";
  const fs::path helper = tmp.path() / "hanging-upload-pack";
  write_file(helper, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 300\n");
  fs::permissions(helper, fs::perms::owner_all);
  git(repo, {"remote", "add", "origin", upstream.string()});
  git(repo, {"config", "remote.origin.uploadpack", helper.string()});

  auto request = base::Context::with_cancel(ctx);
  std::thread canceller([&] {
    testsupport::poll_until([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; });
    request->cancel();
  });
  auto r = svc.create(request, "w1", "feat", "main", repo.string(), "", "");
  canceller.join();
  EXPECT_FALSE(r);

  pid_t pid = static_cast<pid_t>(std::stol("0" + testsupport::read_file(pid_file)));
  ASSERT_GT(pid, 0);
  // Killed together, the helper may be reaped by its parent before that
  // dies, or left to us as a zombie: either way it is gone.
  int status = 0;
  bool ended = testsupport::poll_until([&] {
    return waitpid(pid, &status, WNOHANG) == pid || (kill(pid, 0) != 0 && errno == ESRCH);
  });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(ended) << "git's helper outlived the fetch";
}

TEST_F(CreateTest, InPlaceFoldersKeepTheirSessionId) {
  fs::path plain = tmp.path() / "C#Tools";
  fs::create_directories(plain);
  write_file(plain / "keep.txt", "mine\n");
  fs::path empty_repo = tmp.path() / "fresh";
  fs::create_directories(empty_repo);
  git(empty_repo, {"init", "-q"});

  for (const auto& [id, folder] : {std::pair{"p1", plain}, std::pair{"p2", empty_repo}}) {
    auto wt = create(id, "b", "", folder.string());
    ASSERT_TRUE(wt) << wt.error().message();
    EXPECT_EQ(*wt, folder.string());
    auto facts = recorded(id);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->in_place);
    EXPECT_TRUE(std::regex_match(facts->claude_session_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << facts->claude_session_id;
    auto again = create(id, "b", "", folder.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(recorded(id)->claude_session_id, facts->claude_session_id);
  }
  EXPECT_FALSE(fs::exists(fs::path(root) / "workspaces" / "p1"));

  ASSERT_TRUE(svc.destroy(ctx, "p1"));
  EXPECT_EQ(testsupport::read_file(plain / "keep.txt"), "mine\n");
  EXPECT_FALSE(recorded("p1"));
  EXPECT_EQ(svc.worktree_path("p1"), root + "/workspaces/p1");  // the folder is forgotten too
}

TEST_F(CreateTest, MirrorWithAndWithoutOriginRefs) {
  // ROOT/repo.git is a bare clone, so it has origin/* only after a fetch.
  fs::create_directories(root);
  git(tmp.path(), {"clone", "-q", "--bare", repo.string(), root + "/repo.git"});
  auto none = create("m1", "feat", "main", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("worktree add: exit status ", 0), 0u)
      << none.error().message();
  EXPECT_NE(none.error().message().find("origin/main"), std::string::npos);
  EXPECT_TRUE(recorded("m1"));  // the mirror keeps the facts
  // Without a base branch the start point is "origin/" alone, which fails.
  auto no_base = create("m0", "feat0", "", "");
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().message().rfind("worktree add: exit status ", 0), 0u)
      << no_base.error().message();
  EXPECT_NE(no_base.error().message().find("origin/"), std::string::npos);
  EXPECT_TRUE(recorded("m0"));

  git(fs::path(root) / "repo.git",
      {"fetch", "-q", repo.string(), "+refs/heads/*:refs/remotes/origin/*"});
  auto ok = create("m2", "feat2", "main", "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(fs::exists(fs::path(*ok) / "README.md"));
  ASSERT_TRUE(svc.destroy(ctx, "m2"));
  EXPECT_FALSE(fs::exists(*ok));
  EXPECT_FALSE(recorded("m2"));
}

TEST_F(CreateTest, DestroyKeepsBranchAndToleratesHandRemoval) {
  auto wt = create("w1", "feat", "", repo.string());
  ASSERT_TRUE(wt);
  ASSERT_TRUE(svc.destroy(ctx, "w1"));
  EXPECT_FALSE(fs::exists(*wt));
  EXPECT_EQ(git(repo, {"branch", "--list", "feat"}).empty(), false);
  EXPECT_FALSE(recorded("w1"));

  auto wt2 = create("w2", "feat2", "", repo.string());
  ASSERT_TRUE(wt2);
  fs::remove_all(*wt2);
  ASSERT_TRUE(svc.destroy(ctx, "w2"));
  EXPECT_FALSE(fs::exists(root + "/facts/w2.json"));

  // Nothing known, nothing there: still success.
  EXPECT_TRUE(svc.destroy(ctx, "never"));
}

// What a crash can leave in the agent's own worktree folder, made with the
// real git: an add cut before its checkout (locked "initializing", the
// branch made), a removal cut after the ".git" link went, a folder with no
// repository at all.
struct LeftState {
  const char* name;
  bool add_left = false;  // git's own lock says an add never finished there
  std::function<void(const fs::path& repo, const std::string& wt)> make;
};
const LeftState kLeftStates[] = {
    {"add cut before checkout", true,
     [](const fs::path& repo, const std::string& wt) {
       git(repo, {"worktree", "add", "--no-checkout", "--lock", "--reason", "initializing", "-b",
                  "feat", wt, "HEAD"});
     }},
    {"removal cut after the link", false,
     [](const fs::path& repo, const std::string& wt) {
       git(repo, {"worktree", "add", "-b", "feat", wt, "HEAD"});
       write_file(fs::path(wt) / "left.txt", "left");
       fs::remove(fs::path(wt) / ".git");
       fs::remove(fs::path(wt) / "README.md");
     }},
    {"no repository", false,
     [](const fs::path&, const std::string& wt) { write_file(fs::path(wt) / "left.txt", "left"); }},
};

class CrashLeftTest : public CreateTest {
 protected:
  // Makes the state in w1's folder and gives that folder.
  std::string left_behind(const LeftState& state) {
    const std::string wt = root + "/workspaces/w1";
    fs::create_directories(root + "/workspaces");
    state.make(repo, wt);
    return wt;
  }
};

// Without a journal record, only what git's own lock marks as an add that
// never finished is made again; any other folder in the way is refused by
// name and left as it is.
TEST_F(CrashLeftTest, WhatACrashLeftIsMadeAgainOnlyWhenAnAddLeftIt) {
  for (const LeftState& state : kLeftStates) {
    SCOPED_TRACE(state.name);
    const std::string wt = left_behind(state);
    auto made = create("w1", "feat", "", repo.string());
    if (!state.add_left) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(),
                "create w1: " + wt + " is in the way: it is not a worktree of " + repo.string());
      EXPECT_EQ(testsupport::read_file(fs::path(wt) / "left.txt"), "left");
      EXPECT_FALSE(recorded("w1"));
      fs::remove_all(wt);
      git(repo, {"worktree", "prune"});
      if (!git(repo, {"branch", "--list", "feat"}).empty()) git(repo, {"branch", "-D", "-q", "feat"});
      continue;
    }
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, wt);
    EXPECT_TRUE(fs::exists(fs::path(wt) / "README.md"));
    EXPECT_FALSE(fs::exists(fs::path(wt) / "left.txt"));
    EXPECT_EQ(git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat\n");
    std::string list = worktrees();
    EXPECT_EQ(list.find(wt), list.rfind(wt)) << list;
    EXPECT_EQ(list.find("locked"), std::string::npos) << list;
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
    ASSERT_TRUE(recorded("w1"));
    EXPECT_EQ(recorded("w1")->branch, "feat");

    ASSERT_TRUE(svc.destroy(ctx, "w1"));
    git(repo, {"branch", "-D", "feat"});
  }
}

TEST_F(CrashLeftTest, DestroyFinishesWhatACrashLeft) {
  // The user's own worktree on a drive that is away: its registration is
  // no business of a destroy.
  const fs::path away = tmp.path() / "drive" / "away";
  git(repo, {"worktree", "add", "-q", "-b", "mine", away.string()});
  fs::rename(tmp.path() / "drive", tmp.path() / "unplugged");
  for (const LeftState& state : kLeftStates) {
    SCOPED_TRACE(state.name);
    const std::string wt = left_behind(state);
    // The facts name the repository; the folder may not.
    ASSERT_TRUE(svc.set_facts("w1", WorkspaceFacts{.branch = "feat", .repo_path = repo.string(),
                                                   .name = "repo"}));
    auto destroyed = svc.destroy(ctx, "w1");
    ASSERT_TRUE(destroyed) << destroyed.error().message();
    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(worktrees().find(wt), std::string::npos) << worktrees();
    EXPECT_FALSE(fs::exists(root + "/facts/w1.json"));
    EXPECT_TRUE(svc.destroy(ctx, "w1"));  // and again
    EXPECT_NE(worktrees().find(away.string()), std::string::npos) << worktrees();
    if (!git(repo, {"branch", "--list", "feat"}).empty()) git(repo, {"branch", "-D", "-q", "feat"});
  }
}

// A create whose add fails after git made the branch (here the checkout
// hook refuses) removes that branch and what the add made, so a retry works;
// a branch that was there before is never removed.
TEST_F(CreateTest, AFailedAddRemovesTheBranchItMade) {
  // A checkout that fails once the branch is made: a required filter that
  // fails (the agent's git runs no hooks).
  const fs::path attributes = repo / ".git" / "info" / "attributes";
  fs::create_directories(attributes.parent_path());
  write_file(attributes, "README.md filter=broken\n");
  git(repo, {"config", "filter.broken.smudge", "false"});
  git(repo, {"config", "filter.broken.required", "true"});
  auto failed = create("w1", "feat", "", repo.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("worktree add: ", 0), 0u) << failed.error().message();
  EXPECT_EQ(git(repo, {"branch", "--list", "feat"}), "");
  EXPECT_FALSE(fs::exists(root + "/workspaces/w1"));
  EXPECT_EQ(worktrees().find("workspaces/w1"), std::string::npos);
  EXPECT_FALSE(recorded("w1"));

  git(repo, {"branch", "mine"});
  ASSERT_FALSE(create("w2", "mine", "", repo.string()));
  EXPECT_NE(git(repo, {"branch", "--list", "mine"}), "");

  fs::remove(attributes);
  auto retried = create("w1", "feat", "", repo.string());
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(git(*retried, {"rev-parse", "--abbrev-ref", "HEAD"}), "feat\n");
}

// Damaged facts are never taken for none: a create writes over them only
// when the worktree they describe is whole; destroy always works.
TEST_F(CreateTest, DamagedFactsAreRewrittenOnlyOverACompleteWorktree) {
  const fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain);
  ASSERT_TRUE(create("p", "main", "", plain.string()));
  ASSERT_TRUE(create("w", "feat", "", repo.string()));
  const std::string cut = R"({"branch":"main","baseBranch":"","permissionMode":"pl)";
  for (const char* id : {"p", "w", "n"}) write_file(root + "/facts/" + std::string(id) + ".json", cut);
  Service fresh{root, options()};

  // In place: the conversation id is in the damaged file; nothing replaces it.
  auto in_place = fresh.create(ctx, "p", "main", "", plain.string(), "", "t");
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().message().rfind("read facts p: ", 0), 0u) << in_place.error().message();
  EXPECT_EQ(testsupport::read_file(root + "/facts/p.json"), cut);
  // No folder: nothing to check the facts against.
  auto none = fresh.create(ctx, "n", "feat-n", "", repo.string(), "", "t");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("read facts n: ", 0), 0u) << none.error().message();
  EXPECT_FALSE(fs::exists(root + "/workspaces/n"));
  // A whole worktree of the branch asked for: the facts are written anew.
  auto whole = fresh.create(ctx, "w", "feat", "", repo.string(), "plan", "t");
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_TRUE(recorded("w"));
  EXPECT_EQ(recorded("w")->permission_mode, "plan");

  ASSERT_TRUE(fresh.destroy(ctx, "p"));
  EXPECT_FALSE(fs::exists(root + "/facts/p.json"));
  EXPECT_TRUE(fs::exists(plain));
  ASSERT_TRUE(fresh.destroy(ctx, "n"));
  EXPECT_FALSE(fs::exists(root + "/facts/n.json"));
}

// A facts write that fails takes nothing into memory: the listing keeps
// the old title, and an in-place workspace that was never written is unknown.
TEST_F(CreateTest, AFailedFactsWriteChangesNothingInMemory) {
  ASSERT_TRUE(create("w1", "feat", "", repo.string()));
  fs::create_directories(root + "/facts/w1.json.tmp");
  auto r = svc.create(ctx, "w1", "feat", "", repo.string(), "", "new title");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("write facts w1: ", 0), 0u) << r.error().message();
  auto listed = svc.local_sessions(ctx);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "title");

  const fs::path plain = tmp.path() / "plain";
  fs::create_directories(plain);
  fs::create_directories(root + "/facts/p.json.tmp");
  ASSERT_FALSE(create("p", "main", "", plain.string()));
  auto facts = svc.facts("p");
  ASSERT_TRUE(facts);
  EXPECT_FALSE(*facts);
  EXPECT_EQ(svc.worktree_path("p"), root + "/workspaces/p");
}

// A worktree locked by the user, or whose repository was moved, is the
// user's work: create again takes it as it is (repairing the links of a
// moved repository) and every uncommitted, staged and untracked file stays.
TEST_F(CreateTest, ALockedWorktreeOrAMovedRepositoryKeepsItsWork) {
  auto wt = create("w1", "feat", "", repo.string());
  ASSERT_TRUE(wt) << wt.error().message();
  const fs::path w = *wt;
  write_file(w / "README.md", "changed, not committed\n");
  write_file(w / "staged.txt", "staged\n");
  git(w, {"add", "staged.txt"});
  write_file(w / "untracked.txt", "untracked\n");
  const std::string status = git(w, {"status", "--porcelain"});
  const fs::path moved = tmp.path() / "moved repo";
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path folder;
  } cases[] = {
      {"locked by the user", [&] { git(repo, {"worktree", "lock", "--reason", "on a trip", w.string()}); }, repo},
      {"locked by hand with no reason", [&] {
         git(repo, {"worktree", "unlock", w.string()});
         git(repo, {"worktree", "lock", w.string()});
       }, repo},
      {"repository moved", [&] {
         git(repo, {"worktree", "unlock", w.string()});
         fs::rename(repo, moved);
       }, moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto again = create("w1", "feat", "", c.folder.string());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, w.string());
    EXPECT_EQ(git(w, {"status", "--porcelain"}), status);
    EXPECT_EQ(testsupport::read_file(w / "untracked.txt"), "untracked\n");
    EXPECT_EQ(recorded("w1")->repo_path, c.folder.string());
  }
  EXPECT_NE(git(moved, {"worktree", "list", "--porcelain"}).find(w.string()), std::string::npos);
}

// Only git's "not a git repository" makes a folder plain: a repository git
// refuses to read or to trust fails create with git's message, and changes
// nothing.
TEST_F(CreateTest, ARepositoryGitRefusesFailsCreate) {
  auto wt = create("w1", "feat", "", repo.string());
  ASSERT_TRUE(wt) << wt.error().message();
  const auto facts = recorded("w1");
  const std::string config = testsupport::read_file(repo / ".git" / "config");
  struct stat owner{};
  ASSERT_EQ(::stat(repo.c_str(), &owner), 0);
  auto own_repo = [&](uid_t uid) {
    ASSERT_EQ(::lchown(repo.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(repo)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> make, undo;
    std::string says;
  } cases[] = {
      {"a bad config line", [&] { write_file(repo / ".git" / "config", config + "[broken\n"); },
       [&] { write_file(repo / ".git" / "config", config); }, "bad config line"},
      {"owned by another user", [&] { own_repo(65534); }, [&] { own_repo(owner.st_uid); }, "dubious ownership"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "owned by another user" && geteuid() != 0) {
      std::cout << "skipped: only root can give the repository to another user\n";
      continue;
    }
    c.make();
    for (const char* id : {"w1", "w2"}) {
      SCOPED_TRACE(id);
      auto r = create(id, "feat2", "", repo.string());
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message().rfind("git rev-parse: exit status 128: ", 0), 0u) << r.error().message();
      EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
    }
    c.undo();
    EXPECT_EQ(recorded("w1"), facts);
    EXPECT_FALSE(recorded("w2"));
    EXPECT_FALSE(fs::exists(root + "/workspaces/w2"));
  }
}

// Create is all or nothing: when the facts cannot be written after the add,
// the worktree, its registration and the branch the add made go.
TEST_F(CreateTest, AFactsWriteThatFailsLeavesNoWorktree) {
  fs::create_directories(root + "/facts/w1.json.tmp");
  auto r = create("w1", "feat", "", repo.string(), "plan");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("write facts w1: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(fs::exists(root + "/workspaces/w1"));
  EXPECT_EQ(worktrees().find("workspaces/w1"), std::string::npos) << worktrees();
  EXPECT_EQ(git(repo, {"branch", "--list", "feat"}), "");
  EXPECT_FALSE(fs::exists(root + "/journal/w1.json"));
  fs::remove(root + "/facts/w1.json.tmp");
  ASSERT_TRUE(create("w1", "feat", "", repo.string(), "plan"));
  EXPECT_EQ(recorded("w1")->permission_mode, "plan");
}

// A journal record that cannot be read stops every change of its
// workspace, which stays as it is: nothing says what the record held.
TEST_F(CreateTest, AnUnreadableJournalRecordStopsTheNextChange) {
  ASSERT_TRUE(create("w1", "feat", "", repo.string()));
  write_file(root + "/journal/w1.json", R"({"op":"restore","id":"w1","step":"sw)");
  auto again = create("w1", "feat", "", repo.string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("settle w1: read journal w1: ", 0), 0u) << again.error().message();
  auto destroyed = svc.destroy(ctx, "w1");
  ASSERT_FALSE(destroyed);
  EXPECT_TRUE(fs::exists(root + "/workspaces/w1/README.md"));
  EXPECT_TRUE(recorded("w1"));
  svc.settle_all(ctx);
  EXPECT_TRUE(fs::exists(root + "/journal/w1.json"));
  fs::remove(root + "/journal/w1.json");
  EXPECT_TRUE(svc.destroy(ctx, "w1"));
}

TEST(NewSessionId, IsVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto id = new_session_id();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace ostrel::workspace
