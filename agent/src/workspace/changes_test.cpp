// Tests of the changed-files list and the per-file diff against real git worktrees.
#include "workspace/changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/support/support.h"
#include "workspace/service.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::git;
using testsupport::TempDir;
using testsupport::write_file;

// Builds git's -z output. Each entry is followed by one NUL, so z({"a", "b"}) is "a\0b\0".
std::string z(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& e : entries) out += e + std::string(1, '\0');
  return out;
}

TEST(ParseChangedFiles, StatusesAndRenameSources) {
  struct Case {
    std::string entry;
    std::string status;
  } cases[] = {
      {"?? a.txt", "untracked"}, {"A  a.txt", "added"},    {"AD a.txt", "added"},
      {"MM a.txt", "modified"},      {" M a.txt", "modified"}, {"D  a.txt", "deleted"},
      {"RD a.txt", "deleted"},       {"R  a.txt", "renamed"},  {"C  a.txt", "renamed"},
  };
  for (const auto& c : cases) {
    bool pair = c.entry[0] == 'R' || c.entry[0] == 'C';
    // "RD" starts with 'R', so it also gets a source record even though its expected status is
    // deleted.
    std::string out = pair ? z({c.entry, "source.txt", "?? after.txt"}) : z({c.entry, "?? after.txt"});
    auto files = parse_changed_files(out);
    ASSERT_EQ(files.size(), 2u) << c.entry;  // the rename source never shows up
    EXPECT_EQ(files[0].path, "a.txt");
    EXPECT_EQ(files[0].status, c.status) << c.entry;
    EXPECT_EQ(files[1].path, "after.txt");
  }
}

// 600 untracked records go in. The first 500 come out, in input order.
TEST(ParseChangedFiles, StopsAt500InGitOrder) {
  std::string out;
  for (int i = 0; i < 600; i++) out += "?? f" + std::to_string(i) + std::string(1, '\0');
  auto files = parse_changed_files(out);
  ASSERT_EQ(files.size(), kMaxChangedFiles);
  EXPECT_EQ(files.front().path, "f0");
  EXPECT_EQ(files.back().path, "f499");
}

// "..." is allowed because only pieces that are exactly "." or ".." are refused. The NUL case is
// built with an explicit length of 3; a literal alone would stop at the NUL.
TEST(SafeRelativePath, Table) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"dir/file.txt", true}, {"a b/c\"d", true},      {"../x", false},  {"a/./b", false},
      {"a//b", false},        {"/etc/passwd", false},  {":x", false},    {"a\\..\\b", false},
      {"", false},            {std::string("a\0b", 3), false},         {"..", false},
      {"a/..", false},        {"...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_relative_path(c.path), c.ok) << c.path;
}

TEST(LimitText, CutsOnCharacterBoundaryWithNote) {
  std::string ascii(250000, 'x');
  EXPECT_EQ(limit_text(ascii, kMaxDiffBytes), std::string(200000, 'x') + std::string(kDiffTruncatedNote));

  // 3-byte characters: byte 200000 falls inside the 66667th character.
  std::string euros;
  // 83333 three-byte characters make 249999 bytes, which is over the limit.
  for (int i = 0; i < 250000 / 3; i++) euros += "\xe2\x82\xac";
  auto cut = limit_text(euros, kMaxDiffBytes);
  // The result is 66666 whole characters, which is 199998 bytes, plus the note.
  EXPECT_EQ(cut.size(), 199998u + kDiffTruncatedNote.size());
  EXPECT_EQ(cut.substr(0, 3), "\xe2\x82\xac");

  // An invalid byte before the limit: the cut falls before it.
  std::string bad = std::string(10, 'a') + "\xff" + std::string(250000, 'b');
  // The cut happens at the invalid byte at offset 10, even though valid 'b' bytes follow well
  // within the limit.
  EXPECT_EQ(limit_text(bad, kMaxDiffBytes), std::string(10, 'a') + std::string(kDiffTruncatedNote));

  // Text within the limit comes back unchanged, with no note.
  EXPECT_EQ(limit_text("short", kMaxDiffBytes), "short");
}

// Members are set up in declaration order: the temp folder, the service root inside it, the
// service, and then the path the tests use as workspace w1's worktree.
class ChangesTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = (tmp.path() / "root").string();
  Service svc{root, options()};
  fs::path wt = fs::path(root) / "workspaces" / "w1";
  base::ContextPtr ctx = base::Context::background();

  // The service gets a fixed environment whose HOME points at no folder, and tmux settings with a
  // name that includes the process id.
  static ServiceOptions options() {
    ServiceOptions o;
    o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    o.tmux = tmux::Settings{"test-unused-" + std::to_string(getpid()), "/dev/null"};
    return o;
  }

  // Three files are committed so that each test can delete, rename and edit tracked files. "old
  // name.txt" has a space in its name.
  void SetUp() override {
    testsupport::init_repo(wt);
    write_file(wt / "gone.txt", "bye\n");
    write_file(wt / "old name.txt", "rename me\n");
    write_file(wt / "edit.txt", "one\n");
    git(wt, {"add", "."});
    git(wt, {"commit", "-q", "-m", "files"});
  }
};

// One change of each kind is made. The untracked name holds a quote and a newline, which only come
// through intact because of the -z output.
TEST_F(ChangesTest, ListsEveryKindWithUnusualNames) {
  write_file(wt / "new \"quoted\"\nname.txt", "u\n");
  write_file(wt / "staged.txt", "s\n");
  git(wt, {"add", "staged.txt"});
  fs::remove(wt / "gone.txt");
  git(wt, {"mv", "old name.txt", "new name.txt"});
  write_file(wt / "edit.txt", "two\n");

  auto files = svc.changes(ctx, "w1");
  ASSERT_TRUE(files) << files.error().message();
  std::map<std::string, std::string> got;
  // Keying a map by path compares the paths and statuses without depending on git's order.
  for (const auto& f : *files) got[f.path] = f.status;
  std::map<std::string, std::string> want = {{"new \"quoted\"\nname.txt", "untracked"},
                                             {"staged.txt", "added"},
                                             {"gone.txt", "deleted"},
                                             {"new name.txt", "renamed"},
                                             {"edit.txt", "modified"}};
  EXPECT_EQ(got, want);
}

TEST_F(ChangesTest, DiffsAndRefusals) {
  write_file(wt / "edit.txt", "two\n");
  write_file(wt / "notes.txt", "n\n");
  write_file(wt / "staged.txt", "s\n");
  git(wt, {"add", "staged.txt"});

  auto d = svc.file_diff(ctx, "w1", "edit.txt");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_NE(d->find("-one\n+two\n"), std::string::npos) << *d;

  auto u = svc.file_diff(ctx, "w1", "notes.txt");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, kUntrackedDiffText);

  // A file staged for the first time shows as added in the diff against HEAD.
  auto s = svc.file_diff(ctx, "w1", "staged.txt");
  ASSERT_TRUE(s);
  EXPECT_NE(s->find("+s\n"), std::string::npos);

  // Staged, then changed back in the worktree: nothing against HEAD, so the
  // staged diff and then the worktree's diff are joined.
  write_file(wt / "gone.txt", "changed\n");
  git(wt, {"add", "gone.txt"});
  write_file(wt / "gone.txt", "bye\n");
  auto back = svc.file_diff(ctx, "w1", "gone.txt");
  ASSERT_TRUE(back) << back.error().message();
  const size_t staged_at = back->find("-bye\n+changed\n");
  const size_t unstaged_at = back->find("-changed\n+bye\n");
  EXPECT_NE(staged_at, std::string::npos) << *back;
  EXPECT_NE(unstaged_at, std::string::npos) << *back;
  // The staged diff must come before the worktree diff in the joined text.
  EXPECT_LT(staged_at, unstaged_at);

  // The path passes the path check but is not in the change list, so it gets the not-in-change-set
  // refusal.
  auto outside = svc.file_diff(ctx, "w1", "README.md");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is(not_in_change_set_error()));

  // The ".." piece fails the path check, so the invalid-path refusal comes before any git runs.
  auto bad = svc.file_diff(ctx, "w1", "../root/facts");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(invalid_path_error()));
}

TEST_F(ChangesTest, InPlaceWorkspaceHasNoChangesAndRunsNoGit) {
  // The in-place folder is no repository: git would fail if it were asked.
  fs::create_directories(tmp.path() / "plain");
  ASSERT_TRUE(svc.set_facts("w2", WorkspaceFacts{.repo_path = (tmp.path() / "plain").string(),
                                                 .in_place = true}));
  auto files = svc.changes(ctx, "w2");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  // With an empty change list, any valid path is refused as not in the change set.
  auto d = svc.file_diff(ctx, "w2", "x.txt");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is(not_in_change_set_error()));
}

// Workspace "nope" has no facts, so git status runs in a worktree path that does not exist. Its
// failure is passed up unchanged, so the message names the command.
TEST_F(ChangesTest, MissingWorktreeIsTheRunnersError) {
  auto files = svc.changes(ctx, "nope");
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().message().find("git status"), std::string::npos) << files.error().message();
}

}  // namespace
}  // namespace ostrel::workspace
