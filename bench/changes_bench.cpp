// The change list and one file's diff in a worktree of a 10,000-file
// repository with 600 changed files (the list stops at 500): time per
// Service::changes and per Service::file_diff, next to the `git status` run
// that each of them makes.
//
//   changes_bench [requests=30] [files=10000] [folders=300]
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "git_fixture.h"
#include "tests/support/support.h"
#include "workspace/changes.h"
#include "workspace/service.h"

namespace {

namespace fs = std::filesystem;
using gitbench::die;
using gitbench::median;
using gitbench::time_ms;
using ostrel::workspace::Service;
using ostrel::workspace::ServiceOptions;

}  // namespace

int bench(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 30;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int folders = argc > 3 ? std::atoi(argv[3]) : 300;
  constexpr int kModified = 300, kUntracked = 200, kDeleted = 50, kStaged = 50;

  testsupport::TempDir tmp;
  testsupport::TmuxSocket socket;
  const fs::path repo = tmp.path() / "repo";
  gitbench::make_repo(repo, files, folders);

  ServiceOptions options;
  options.tmux = ostrel::tmux::Settings{socket.name(), "/dev/null"};
  Service svc((tmp.path() / "root").string(), options);
  auto ctx = base::Context::background();
  auto made = svc.create(ctx, "w1", "bench/changes", "", repo.string(), "acceptEdits", "bench");
  if (!made) die("create: " + made.error().message());
  const fs::path wt = *made;

  // Changes spread over the tree: every n-th tracked file is modified or
  // deleted, new files are untracked or staged.
  auto tracked = [&](int i) {
    int d = i % folders;
    return fmt::format("pkg{:02}/mod{:03}/file{:05}.txt", d % 20, d, i);
  };
  std::string modified_path;
  for (int k = 0; k < kModified; k++) {
    std::string p = tracked(k * 7);
    if (modified_path.empty()) modified_path = p;
    std::string text;
    for (int line = 0; line < 40; line++) text += fmt::format("changed line {} of {}\n", line, p);
    gitbench::write_text(wt / p, text);
  }
  for (int k = 0; k < kDeleted; k++) fs::remove(wt / tracked(k * 7 + 3));
  std::vector<std::string> staged;
  for (int k = 0; k < kStaged; k++) {
    std::string p = fmt::format("new/staged{:03}.txt", k);
    fs::create_directories((wt / p).parent_path());
    gitbench::write_text(wt / p, "staged\n");
    staged.push_back(p);
  }
  staged.insert(staged.begin(), "add");
  staged.insert(staged.begin() + 1, "--");
  gitbench::git(wt.string(), staged);
  for (int k = 0; k < kUntracked; k++) {
    gitbench::write_text(wt / fmt::format("pkg{:02}/untracked{:03}.txt", k % 20, k), "new\n");
  }

  auto list = svc.changes(ctx, "w1");
  if (!list) die("changes: " + list.error().message());
  std::string status = gitbench::git(
      wt.string(), {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  size_t entries = 0;
  for (char c : status) entries += c == '\0';
  fmt::print("repository: {} files; worktree: {} changed files ({} modified, {} deleted, "
             "{} staged, {} untracked); list holds {}\n",
             files, entries, kModified, kDeleted, kStaged, kUntracked, list->size());
  if (list->size() != ostrel::workspace::kMaxChangedFiles) die("list not cut at the limit");

  auto one_diff = svc.file_diff(ctx, "w1", modified_path);
  if (!one_diff) die("file_diff: " + one_diff.error().message());

  // Each request next to the git runs it makes, alternating which goes
  // first, so that both see the same load.
  auto status_run = [&] {
    (void)gitbench::git(wt.string(), {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  };
  auto diff_run = [&] {
    (void)gitbench::git(wt.string(), {"--literal-pathspecs", "diff", "--no-ext-diff",
                                      "--no-textconv", "HEAD", "--", modified_path});
  };
  std::vector<double> changes_t, status_t, diff_t, raw_diff_t;
  (void)svc.changes(ctx, "w1");  // warm
  for (int i = 0; i < requests; i++) {
    auto request = [&] { changes_t.push_back(time_ms([&] { (void)svc.changes(ctx, "w1"); })); };
    auto raw = [&] { status_t.push_back(time_ms(status_run)); };
    if (i % 2) {
      request();
      raw();
    } else {
      raw();
      request();
    }
  }
  for (int i = 0; i < requests; i++) {
    auto request = [&] {
      diff_t.push_back(time_ms([&] { (void)svc.file_diff(ctx, "w1", modified_path); }));
    };
    auto raw = [&] { raw_diff_t.push_back(time_ms([&] { status_run(); diff_run(); })); };
    if (i % 2) {
      request();
      raw();
    } else {
      raw();
      request();
    }
  }
  double t_changes = median(changes_t), t_status = median(status_t);
  double t_diff = median(diff_t), t_raw_diff = median(raw_diff_t);
  fmt::print("{} requests, medians\n", requests);
  fmt::print("  Service::changes    {:7.2f} ms   (git status alone {:.2f} ms)\n", t_changes,
             t_status);
  fmt::print("  Service::file_diff  {:7.2f} ms   (git status + git diff HEAD alone {:.2f} ms; "
             "diff of {} bytes)\n",
             t_diff, t_raw_diff, one_diff->size());
  return 0;
}

int main(int argc, char** argv) {
  return gitbench::guarded_main([&] { return bench(argc, argv); });
}
