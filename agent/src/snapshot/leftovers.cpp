// Leftovers of crashed archives and restores, cleared at start.
#include "snapshot/leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "snapshot/artifacts.h"
#include "workspace/files.h"

namespace ostrel::snapshot {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMirrorDir = "repo.git";
constexpr std::string_view kWorkspacesDir = "workspaces";
constexpr std::array<std::string_view, 2> kStagingPrefixes = {"snapshot-", "restore-"};
constexpr auto kGitLimit = std::chrono::seconds(60);

bool is_file(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_folder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) {
    base::logf("remove leftover {}: {}", p.string(), ec.message());
  } else {
    base::logf("removed leftover {}", p.string());
  }
}

void clear_staging(const std::string& owner) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temp_root(), ec)) {
    std::string name = e.path().filename();
    for (std::string_view prefix : kStagingPrefixes) {
      if (name.starts_with(std::string(prefix) + owner + "-")) remove_folder(e.path());
    }
  }
}

// ".ID.new-DIGITS" or ".ID.old-DIGITS": the workspace id and the infix, or
// nothing for any other name.
std::optional<std::pair<std::string, std::string_view>> restore_folder_of(const std::string& name) {
  if (!name.starts_with('.')) return std::nullopt;
  for (std::string_view infix : {kNewInfix, kOldInfix}) {
    size_t at = name.find(infix, 1);
    if (at == std::string::npos || at == 1) continue;
    std::string_view digits = std::string_view(name).substr(at + infix.size());
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    return std::make_pair(name.substr(1, at - 1), infix);
  }
  return std::nullopt;
}

}  // namespace

void clear_leftovers(const std::string& data_root, const std::vector<std::string>& env) {
  clear_staging(staging_owner(data_root));

  const std::string mirror = workspace::files::join(data_root, kMirrorDir);
  const fs::path workspaces = workspace::files::join(data_root, kWorkspacesDir);
  auto ctx = base::Context::with_timeout(base::Context::background(), kGitLimit);
  bool have_mirror = fs::is_directory(mirror);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(workspaces, ec)) {
    std::string name = e.path().filename();
    auto found = restore_folder_of(name);
    if (!found) continue;
    const auto& [id, infix] = *found;
    fs::path worktree = workspaces / id;
    // Set aside and never replaced: the user's work goes back.
    if (infix == kOldInfix && !fs::exists(fs::symlink_status(worktree))) {
      if (::rename(e.path().c_str(), worktree.c_str()) == 0) {
        base::logf("put back {} from {}", worktree.string(), e.path().string());
        if (is_file(worktree / ".git")) (void)run_git(ctx, env, worktree, {"worktree", "repair"}, true);
      } else {
        base::logf("put back {}: {}", worktree.string(), base::system_text(errno));
      }
      continue;
    }
    // A crash inside `worktree add` leaves the registration locked.
    if (have_mirror) (void)run_git(ctx, env, mirror, {"worktree", "unlock", e.path().string()}, true);
    remove_folder(e.path());
  }
  if (!have_mirror) return;
  for (const auto& e : fs::directory_iterator(fs::path(mirror) / "objects", ec)) {
    if (e.path().filename().string().starts_with(kQuarantinePrefix)) remove_folder(e.path());
  }
  auto refs = run_git(ctx, env, mirror, {"for-each-ref", "--format=delete %(refname)", std::string(kImportRefs)});
  if (refs.ok() && !refs.out.empty()) {
    (void)run_git(ctx, env, mirror, {"update-ref", "--stdin"}, true, refs.out);
  }
  (void)run_git(ctx, env, mirror, {"worktree", "prune"}, true);
}

}  // namespace ostrel::snapshot
