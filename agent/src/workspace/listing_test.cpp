// Tests of the local workspace listing: order, missing and broken facts.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/support.h"
#include "workspace/service.h"
#include "workspace/test_sessions.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

// Reduces a listing to its workspace ids, in listing order, so a test can compare a whole ordering
// in one assertion.
std::vector<std::string> ids(const std::vector<protocol::LocalSession>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.workspace_id);
  return out;
}

// Each test gets a fresh ServiceEnv; svc and ctx are declared after env, so they are initialized
// after it and svc can bind to env.service.
class ListingTest : public ::testing::Test {
 protected:
  testing::ServiceEnv env;
  Service& svc = *env.service;
  base::ContextPtr ctx = base::Context::background();

  // The folder where the raw files below are written so that the listing meets them among the
  // facts stored by set_facts.
  fs::path facts_dir() const { return fs::path(env.root()) / "facts"; }
};

// Nothing has been stored yet, so listing the facts folder fails and local_sessions returns early;
// the empty result must still serialize as a JSON array.
TEST_F(ListingTest, NoFactsFolderGivesAnEmptyArray) {
  auto list = svc.local_sessions(ctx);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(base::json::to_json(list), "[]");
}

// Traced through the descending stable sort: d-new (2026) comes first, then the two 2025-12-01
// entries, then c-old, then the two empty times. Equal keys keep the order the folder listing gave
// them, so expecting a-same before e-same, though e-same was stored first, expects that listing in
// name order.
TEST_F(ListingTest, NewestFirstEqualTimesInNameOrderUndatedLast) {
  struct Entry {
    std::string id;
    std::string created_at;
  };
  const Entry entries[] = {
      {"b-undated", ""},
      {"c-old", "2025-05-01T10:00:00Z"},
      {"d-new", "2026-01-31T09:15:00Z"},
      {"e-same", "2025-12-01T00:00:00Z"},
      {"a-same", "2025-12-01T00:00:00Z"},
      {"a-undated", ""},
  };
  for (const auto& e : entries) {
    // Each gets a repo_path, so none is dropped as a mirror workspace.
    ASSERT_TRUE(svc.set_facts(e.id, WorkspaceFacts{.repo_path = "/src/" + e.id,
                                                   .created_at = e.created_at}));
  }
  EXPECT_EQ(ids(svc.local_sessions(ctx)),
            (std::vector<std::string>{"d-new", "a-same", "e-same", "c-old", "a-undated",
                                      "b-undated"}));
}

TEST_F(ListingTest, EntriesAreFilledFromTheFacts) {
  ASSERT_TRUE(svc.set_facts("named", WorkspaceFacts{.branch = "feat",
                                                    .base_branch = "main",
                                                    .repo_path = "/src/repo",
                                                    .name = "Shown",
                                                    .title = "Title",
                                                    .created_at = "2026-01-02T03:04:05Z"}));
  // No name and no created_at: its empty time sorts it after "named", which makes it list[1].
  ASSERT_TRUE(svc.set_facts("unnamed", WorkspaceFacts{.repo_path = "/src/my dir/", .in_place = true}));
  auto list = svc.local_sessions(ctx);
  ASSERT_EQ(list.size(), 2u);
  // Pins the JSON field names and their order; running is false because no session was started.
  EXPECT_EQ(base::json::to_json(list[0]),
            R"({"workspaceId":"named","name":"Shown","title":"Title","folder":"/src/repo",)"
            R"("worktree":")" + env.root() + R"(/workspaces/named","branch":"feat",)"
            R"("baseBranch":"main","inPlace":false,"createdAt":"2026-01-02T03:04:05Z","running":false})");
  // The name falls back to the base name of repo_path, and the trailing slash does not make it
  // empty.
  EXPECT_EQ(list[1].name, "my dir");  // the last element of the folder
  // For an in-place workspace the worktree is the repo folder itself, not a path under the root's
  // workspaces folder.
  EXPECT_EQ(list[1].worktree, "/src/my dir/");
  EXPECT_TRUE(list[1].in_place);
}

TEST_F(ListingTest, SkipsWhatIsNotTheFactsOfALocalWorkspace) {
  ASSERT_TRUE(svc.set_facts("listed", WorkspaceFacts{.repo_path = "/src/a", .in_place = true}));
  // Facts without a repo_path are skipped by the listing.
  ASSERT_TRUE(svc.set_facts("mirror", WorkspaceFacts{.branch = "b"}));  // no folder here
  // The broken file has the facts suffix but its facts cannot be read; the .tmp and .txt files
  // fail the suffix check; folder.json is a directory. Only "listed" may remain.
  write_file(facts_dir() / "broken.json", "{not json");
  write_file(facts_dir() / "partial.json.tmp", R"({"repoPath":"/src/tmp"})");
  write_file(facts_dir() / "notes.txt", R"({"repoPath":"/src/txt"})");
  fs::create_directories(facts_dir() / "folder.json");
  EXPECT_EQ(ids(svc.local_sessions(ctx)), std::vector<std::string>{"listed"});

  // A file removed behind the agent's back leaves the listing, though the
  // facts stay cached for the operations that look them up by id.
  fs::remove(facts_dir() / "listed.json");
  EXPECT_TRUE(svc.local_sessions(ctx).empty());
  // Looking up by id still answers from cached facts after the file is gone.
  EXPECT_EQ(svc.worktree_path("listed"), "/src/a");  // the in-place folder, from the cache
}

// "running" asks tmux for exactly "ws-ID": a running "ws-a1" does not make
// "a" look alive.
TEST_F(ListingTest, RunningReflectsTheExactSession) {
  const std::string dir = (env.tmp() / "a1 folder").string();
  fs::create_directories(dir);
  // Byte-wise "2" is greater than "1", so "a" is listed before "a1".
  ASSERT_TRUE(svc.set_facts("a", WorkspaceFacts{.repo_path = "/src/a", .created_at = "2"}));
  ASSERT_TRUE(svc.set_facts("a1", WorkspaceFacts{.repo_path = dir, .in_place = true,
                                                 .created_at = "1"}));
  // Only "a1" gets a live session.
  env.start_claude("a1", dir);
  auto list = svc.local_sessions(ctx);
  ASSERT_EQ(ids(list), (std::vector<std::string>{"a", "a1"}));
  // Asking for session "ws-a" must not be answered by the running "ws-a1".
  EXPECT_FALSE(list[0].running);
  EXPECT_TRUE(list[1].running);
}

}  // namespace
}  // namespace ostrel::workspace
