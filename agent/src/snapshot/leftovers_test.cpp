// What an agent started again on the same data root does with what a crashed
// archive or restore left: its staging folders go, other roots' stay, and
// nothing that no journal record names is touched, whatever its name.
#include "snapshot/leftovers.h"

#include <gtest/gtest.h>

#include "snapshot/test_archive.h"

namespace ostrel::snapshot {
namespace {

using namespace testing;

TEST_F(SnapshotTest, RestartClearsItsStagingAndNothingUnrecorded) {
  const fs::path root = env.root();
  const fs::path mirror = svc().mirror_path();
  const fs::path ws = root / "workspaces";
  testsupport::TempDir small;
  testsupport::init_repo(small.path());
  git(root, {"init", "-q", "--bare", mirror.string()});
  git(mirror, {"fetch", "-q", small.str(), "main:main"});
  fs::create_directories(ws);

  const fs::path tmp = temp_root();
  const std::string mine = staging_owner(root.string());
  const std::string other = staging_owner((root / "elsewhere").string());
  for (const std::string name : {"snapshot-" + mine + "-1", "restore-" + mine + "-2", "snapshot-" + other + "-3",
                                 "restore-" + other + "-4", std::string("snapshot-5")}) {
    fs::create_directories(tmp / name / "sub");
    write_file(tmp / name / "sub" / "worktree.bundle", "partial");
  }
  // A restore cut after setting "a"'s old worktree aside and moving the new one in.
  git(mirror, {"worktree", "add", "-q", (ws / "a").string(), "main"});
  fs::create_directories(ws / ".a.old-11");
  write_file(ws / ".a.old-11" / "stale.txt", "replaced");
  // One cut inside `worktree add` of the new folder: locked, half made.
  git(mirror, {"worktree", "add", "-q", "--detach", (ws / ".b.new-12").string(), "main"});
  git(mirror, {"worktree", "lock", "--reason", "initializing", (ws / ".b.new-12").string()});
  // One cut after setting "c"'s worktree aside, before the new one took its place.
  git(mirror, {"worktree", "add", "-q", "--detach", (ws / "c").string(), "main"});
  write_file(ws / "c" / "work.txt", "the user's work");
  fs::rename(ws / "c", ws / ".c.old-13");
  // A name that only looks like one of ours is not touched.
  fs::create_directories(ws / ".d.new-x");
  fs::create_directories(mirror / "objects" / "restore-14" / "pack");
  git(mirror, {"update-ref", "refs/restore/a-15", "main"});

  const std::string list_before = git(mirror, {"worktree", "list", "--porcelain"});
  clear_leftovers(root.string());
  svc().settle_all(ctx);

  std::vector<std::string> staging;
  for (const auto& e : fs::directory_iterator(tmp)) {
    std::string name = e.path().filename();
    if (name.starts_with("snapshot-") || name.starts_with("restore-")) staging.push_back(name);
  }
  std::sort(staging.begin(), staging.end());
  EXPECT_EQ(staging, (std::vector<std::string>{"restore-" + other + "-4", "snapshot-" + other + "-3", "snapshot-5"}));

  // Names like a restore's of older agents that kept no journal: without a
  // record nothing says whose they are or what they hold.
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(ws)) folders.push_back(e.path().filename());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{".a.old-11", ".b.new-12", ".c.old-13", ".d.new-x", "a"}));
  EXPECT_EQ(read_file(ws / ".c.old-13" / "work.txt"), "the user's work");
  EXPECT_EQ(git(mirror, {"worktree", "list", "--porcelain"}), list_before);
  EXPECT_TRUE(fs::exists(mirror / "objects" / "restore-14"));
  EXPECT_NE(git(mirror, {"for-each-ref", "refs/restore/"}), "");
}

}  // namespace
}  // namespace ostrel::snapshot
