// restore() and materialize(): a workspace rebuilt from its archive through the mirror.
#include "snapshot/restore.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "snapshot/artifacts.h"
#include "workspace/files.h"
#include "workspace/service.h"
#include "workspace/transcript_location.h"

namespace ostrel::snapshot {

namespace {

namespace files = workspace::files;

constexpr std::string_view kStagingPrefix = "restore-";
constexpr std::string_view kTranscriptSuffix = ".jsonl";
constexpr unsigned kFolderMode = 0755;

// A branch reaches git as an argument and inside a refspec: an option, a
// pattern or a second reference must not get through, nor a NUL that would
// cut the argument short.
bool refused_branch(const std::string& b) {
  return b.starts_with('-') || b.find_first_of(std::string_view("*:\0", 3)) != std::string::npos;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_worktree(const base::ContextPtr& ctx, const RestoreTarget& t) {
  if (!exists(t.worktree)) return;
  (void)run_git(ctx, t.env, t.mirror, {"worktree", "remove", "--force", t.worktree}, true);
  std::error_code ec;
  std::filesystem::remove_all(t.worktree, ec);
  (void)run_git(ctx, t.env, t.mirror, {"worktree", "prune"}, true);
}

base::Status import_bundle(const base::ContextPtr& ctx, const RestoreTarget& t,
                           const std::string& bundle) {
  std::string refspec = "+refs/heads/" + t.branch + ":refs/heads/" + t.branch;
  auto r = run_git(ctx, t.env, t.mirror, {"fetch", bundle, refspec}, true);
  if (!r.ok()) return std::unexpected(git_failure("import bundle", r, r.out));
  return {};
}

base::Status add_worktree(const base::ContextPtr& ctx, const RestoreTarget& t) {
  std::string parent = std::filesystem::path(t.worktree).parent_path().string();
  if (auto st = base::mkdir_all(parent, kFolderMode); !st) return st;
  auto r = run_git(ctx, t.env, t.mirror, {"worktree", "add", t.worktree, t.branch}, true);
  if (!r.ok()) return std::unexpected(git_failure("worktree add", r, r.out));
  return {};
}

base::Status apply_patch(const base::ContextPtr& ctx, const RestoreTarget& t,
                         const std::string& patch) {
  struct stat st;
  if (::stat(patch.c_str(), &st) != 0 || st.st_size == 0) return {};
  auto r = run_git(ctx, t.env, t.worktree, {"apply", "--whitespace=nowarn", patch}, true);
  if (!r.ok()) return std::unexpected(git_failure("apply patch", r, r.out));
  return {};
}

base::Status verify(const base::ContextPtr& ctx, const RestoreTarget& t) {
  auto r = run_git(ctx, t.env, t.mirror, {"rev-parse", "--verify", "refs/heads/" + t.branch}, true);
  if (!r.ok()) {
    return std::unexpected(git_failure(
        fmt::format("verify: branch {} missing after bundle import", base::quote(t.branch)), r, r.out));
  }
  r = run_git(ctx, t.env, t.worktree, {"rev-parse", "--verify", "HEAD"}, true);
  if (!r.ok()) {
    return std::unexpected(git_failure("verify: worktree has no valid HEAD", r, r.out));
  }
  return {};
}

base::Status download_as(const base::ContextPtr& ctx, HttpClient& client, std::string_view what,
                         const std::string& url, const std::string& path) {
  auto st = client.download(ctx, url, path);
  if (!st) return std::unexpected(base::wrapf(st.error(), "download {}: {}", what, st.error().message()));
  return {};
}

}  // namespace

bool valid_session_id(const std::string& id) {
  return !id.empty() && id != "." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
         id.find("..") == std::string::npos;
}

// Links in the part of the path that exists already are resolved, as the
// coding agent's working folder will be.
base::Result<std::string> conversation_dest(const workspace::Service& svc,
                                            const std::string& worktree,
                                            const std::string& session_id) {
  std::string home = svc.home_dir();
  if (home.empty()) return base::fail("$HOME is not defined");
  std::error_code ec;
  std::string resolved = std::filesystem::weakly_canonical(worktree, ec).string();
  if (ec) resolved = worktree;
  return files::join(workspace::claude_project_dir(home, resolved),
                     session_id + std::string(kTranscriptSuffix));
}

base::Status materialize(const base::ContextPtr& ctx, const RestoreTarget& t,
                         const std::vector<protocol::RestoreDownload>& downloads,
                         HttpClient& client) {
  std::map<std::string, std::string> urls;
  for (const auto& d : downloads) urls[d.artifact] = d.url;
  std::vector<std::string_view> required = {kBundle.key, kPatch.key};
  if (!t.transcript.empty()) required.push_back(kConversation.key);
  for (std::string_view key : required) {
    if (urls[std::string(key)].empty()) {
      return base::fail(base::errorf("restore is missing the {} download URL", key));
    }
  }

  auto staging = StagingDir::create(kStagingPrefix);
  if (!staging) {
    return std::unexpected(
        base::wrapf(staging.error(), "restore staging dir: {}", staging.error().message()));
  }
  std::string bundle = staging->file(kBundle.file);
  std::string patch = staging->file(kPatch.file);
  // Both land before the old worktree is touched: a failed download leaves it as it was.
  if (auto st = download_as(ctx, client, kBundle.key, urls[std::string(kBundle.key)], bundle); !st) return st;
  if (auto st = download_as(ctx, client, kPatch.key, urls[std::string(kPatch.key)], patch); !st) return st;

  remove_worktree(ctx, t);
  if (auto st = import_bundle(ctx, t, bundle); !st) return st;
  if (auto st = add_worktree(ctx, t); !st) return st;
  if (auto st = apply_patch(ctx, t, patch); !st) return st;
  if (!t.transcript.empty()) {
    const std::string& url = urls[std::string(kConversation.key)];
    if (auto st = download_as(ctx, client, kConversation.key, url, t.transcript); !st) return st;
    struct stat st;
    if (::stat(t.transcript.c_str(), &st) != 0 || st.st_size <= 0) {
      return base::fail(base::errorf("restore: conversation JSONL was not written to {}", t.transcript));
    }
  }
  return verify(ctx, t);
}

base::Result<std::string> restore(workspace::Service& svc, const base::ContextPtr& ctx,
                                  const std::string& workspace_id, const std::string& branch,
                                  const std::string& base_branch,
                                  const std::optional<std::string>& session_id,
                                  const std::vector<protocol::RestoreDownload>& downloads,
                                  HttpClient& client) {
  if (!session_id || session_id->empty()) {
    return base::fail("cannot restore: snapshot has no Claude session id");
  }
  if (!valid_session_id(*session_id)) {
    return base::fail(base::errorf("cannot restore: invalid session id {}", base::quote(*session_id)));
  }
  if (refused_branch(branch)) return base::fail("invalid branch name");

  RestoreTarget t;
  t.mirror = svc.mirror_path();
  // Always the agent's own folder: a workspace that worked in place must not
  // have the user's folder removed and rebuilt.
  t.worktree = svc.managed_worktree_path(workspace_id);
  t.branch = branch;
  t.env = svc.env();
  auto dest = conversation_dest(svc, t.worktree, *session_id);
  if (!dest) return std::unexpected(dest.error());
  t.transcript = *dest;

  if (auto st = materialize(ctx, t, downloads, client); !st) return std::unexpected(st.error());

  workspace::WorkspaceFacts facts;
  facts.branch = branch;
  facts.base_branch = base_branch;
  if (auto st = svc.set_facts(workspace_id, facts); !st) return std::unexpected(st.error());
  return svc.resume(ctx, workspace_id, "");
}

}  // namespace ostrel::snapshot
