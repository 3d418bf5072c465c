// restore() and materialize(): a workspace rebuilt from its archive through the mirror.
#include "snapshot/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "snapshot/artifacts.h"
#include "workspace/files.h"
#include "workspace/service.h"
#include "workspace/transcript_location.h"

namespace ostrel::snapshot {

namespace {

namespace files = workspace::files;
namespace fs = std::filesystem;

constexpr std::string_view kStagingPrefix = "restore-";
constexpr std::string_view kTranscriptSuffix = ".jsonl";
constexpr std::string_view kPreparedInfix = ".restore-";
constexpr std::string_view kEmptyBody = "empty body";
// Worktrees stay locked while a restore moves them, so that no prune drops
// a registration whose folder is between names.
constexpr std::string_view kLockReason = "restoring";
constexpr std::string_view kNoObject = "0000000000000000000000000000000000000000";
constexpr unsigned kFolderMode = 0755;
constexpr std::string_view kObjectsDir = "objects";
constexpr std::string_view kPackDir = "pack";
constexpr int kNameAttempts = 1000;
// Putting things back must outlast a request that ended meanwhile.
constexpr auto kUndoLimit = std::chrono::seconds(60);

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

bool is_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string random_digits() {
  std::random_device rd;
  return std::to_string(rd());
}

// A name not taken yet: `prefix` followed by random digits.
base::Result<std::string> fresh_name(const std::string& prefix) {
  for (int i = 0; i < kNameAttempts; i++) {
    std::string path = prefix + random_digits();
    if (!exists(path)) return path;
  }
  return base::fail(base::errorf("{}*: too many existing names", prefix));
}

// What a failed restore undoes, newest first, on a context of its own.
class Undo {
 public:
  Undo() = default;
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (steps_.empty()) return;
    auto ctx = base::Context::with_timeout(base::Context::background(), kUndoLimit);
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)(ctx);
  }
  void push(std::function<void(const base::ContextPtr&)> step) { steps_.push_back(std::move(step)); }
  // Success: nothing is undone.
  void forget() { steps_.clear(); }

 private:
  std::vector<std::function<void(const base::ContextPtr&)>> steps_;
};

// A folder renamed by hand: its worktree links follow it. Only a folder that
// is a linked worktree is asked, so git never looks above it.
void repair_links(const base::ContextPtr& ctx, const RestoreTarget& t, const std::string& dir) {
  if (is_file(files::join(dir, ".git"))) (void)run_git(ctx, t.env, dir, {"worktree", "repair"}, true);
}

// A registration of `path` in the mirror whose folder is gone, even one a
// crash left locked in the middle of `worktree add`, would claim the folder
// once it exists again.
void clear_stale_registration(const base::ContextPtr& ctx, const RestoreTarget& t, const std::string& path) {
  (void)run_git(ctx, t.env, t.mirror, {"worktree", "unlock", path}, true);
  (void)run_git(ctx, t.env, t.mirror, {"worktree", "prune"}, true);
}

base::Status git_step(const base::ContextPtr& ctx, const RestoreTarget& t, std::string_view step,
                      const std::string& dir, const std::vector<std::string>& words) {
  auto r = run_git(ctx, t.env, dir, words, true);
  if (!r.ok()) return std::unexpected(git_failure(step, r, r.out));
  return {};
}

// Unbundles (reading and checking every object) into a folder of the
// mirror's own, whose packs join the mirror's only once all went well: a
// failure -- a full disk included -- then leaves no partial pack behind.
base::Status unbundle_quarantined(const base::ContextPtr& ctx, const RestoreTarget& t,
                                  const std::string& bundle) {
  constexpr std::string_view kStep = "import bundle";
  const std::string objects = files::join(t.mirror, kObjectsDir);
  auto quarantine = fresh_name(files::join(objects, kQuarantinePrefix));
  if (!quarantine) return std::unexpected(base::wrapf(quarantine.error(), "{}: {}", kStep, quarantine.error().message()));
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{*quarantine};
  const std::string packs = files::join(*quarantine, kPackDir);
  if (auto st = base::mkdir_all(packs, kFolderMode); !st) {
    return std::unexpected(base::wrapf(st.error(), "{}: {}", kStep, st.error().message()));
  }
  auto env = base::env_with(t.env, {"GIT_OBJECT_DIRECTORY=" + *quarantine,
                                    "GIT_ALTERNATE_OBJECT_DIRECTORIES=" + objects});
  auto r = run_git(ctx, env, t.mirror, {"bundle", "unbundle", bundle}, true);
  if (!r.ok()) return std::unexpected(git_failure(kStep, r, r.out));
  // A pack is found by its index: the index moves last.
  std::vector<fs::path> moved;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(packs, ec)) moved.push_back(e.path());
  std::stable_partition(moved.begin(), moved.end(), [](const fs::path& p) { return p.extension() != ".idx"; });
  for (const auto& from : moved) {
    std::string to = files::join(files::join(objects, kPackDir), from.filename().string());
    if (::rename(from.c_str(), to.c_str()) != 0) {
      auto cause = base::path_error("rename", from.string(), errno);
      return std::unexpected(base::wrapf(cause, "{}: {}", kStep, cause.message()));
    }
  }
  return {};
}

// The bundle is checked whole before the mirror's branch is touched: a fetch
// would skip reading a pack whose objects the mirror holds already, so the
// pack is unbundled first and the branch then fetched under a reference of
// the restore's own.
base::Status import_bundle(const base::ContextPtr& ctx, const RestoreTarget& t,
                           const std::string& bundle, const std::string& import_ref, Undo& undo) {
  constexpr std::string_view kStep = "import bundle";
  if (auto st = git_step(ctx, t, kStep, t.mirror, {"bundle", "verify", "--quiet", bundle}); !st) return st;
  const std::string branch_ref = "refs/heads/" + t.branch;
  auto heads = run_git(ctx, t.env, t.mirror, {"bundle", "list-heads", bundle, branch_ref}, true);
  if (!heads.ok()) return std::unexpected(git_failure(kStep, heads, heads.out));
  if (heads.out.find(" " + branch_ref + "\n") == std::string::npos) {
    return base::fail(base::errorf("{}: branch {} is not in the bundle", kStep, base::quote(t.branch)));
  }
  if (auto st = unbundle_quarantined(ctx, t, bundle); !st) return st;
  undo.push([&t, import_ref](const base::ContextPtr& c) {
    (void)run_git(c, t.env, t.mirror, {"update-ref", "-d", import_ref}, true);
  });
  return git_step(ctx, t, kStep, t.mirror, {"fetch", "--no-tags", bundle, "+" + branch_ref + ":" + import_ref});
}

// `worktree remove` as far as git allows, then whatever is left.
void remove_tree(const base::ContextPtr& ctx, const RestoreTarget& t, const std::string& dir) {
  (void)run_git(ctx, t.env, t.mirror, {"worktree", "remove", "--force", "--force", dir}, true);
  std::error_code ec;
  fs::remove_all(dir, ec);
  (void)run_git(ctx, t.env, t.mirror, {"worktree", "prune"}, true);
}

base::Status apply_patch(const base::ContextPtr& ctx, const RestoreTarget& t, const std::string& dir,
                         const std::string& patch) {
  struct stat st;
  if (::stat(patch.c_str(), &st) != 0 || st.st_size == 0) return {};
  return git_step(ctx, t, "apply patch", dir, {"apply", "--whitespace=nowarn", patch});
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

base::Error conversation_error(const base::Error& cause) {
  return base::wrapf(cause, "download {}: {}", kConversation.key, cause.message());
}

// The downloaded transcript copied beside its destination (the staging
// folder may lie on another file system), so that putting it in place is
// one rename. Gives the copy's path.
base::Result<std::string> prepare_conversation(const std::string& staged, const std::string& dest,
                                               Undo& undo) {
  struct stat st;
  if (::stat(staged.c_str(), &st) != 0 || st.st_size == 0) {
    // Never an empty file over a transcript that exists.
    if (exists(dest)) return base::fail(conversation_error(base::Error(std::string(kEmptyBody))));
    return base::fail(base::errorf("restore: conversation JSONL was not written to {}", dest));
  }
  fs::path parent = fs::path(dest).parent_path();
  if (!exists(parent.string())) {
    if (auto made = base::mkdir_all(parent.string(), kFolderMode); !made) return std::unexpected(made.error());
    undo.push([parent](const base::ContextPtr&) { ::rmdir(parent.c_str()); });
  }
  auto copy = fresh_name(files::join(parent.string(), "." + fs::path(dest).filename().string() +
                                                          std::string(kPreparedInfix)));
  if (!copy) return std::unexpected(conversation_error(copy.error()));
  undo.push([path = *copy](const base::ContextPtr&) { ::unlink(path.c_str()); });
  std::error_code ec;
  fs::copy_file(staged, *copy, ec);
  if (ec) {
    return std::unexpected(conversation_error(base::errorf("write {}: {}", *copy, ec.message())));
  }
  return *copy;
}

// The new worktree takes the old one's place. The new one was built detached
// (a branch can be checked out in one worktree only, and the old one may
// hold it); folders are renamed and their links repaired, which works for
// any old folder -- a worktree of the mirror, of a user's repository, or a
// broken one -- and for worktrees with submodules, which `worktree move`
// refuses. The branch is then set and the new HEAD attached to it, which
// leaves its files and index as they are.
base::Status swap_in(const base::ContextPtr& ctx, const RestoreTarget& t, const std::string& built,
                     const std::string& import_ref, std::optional<std::string>& aside, Undo& undo) {
  constexpr std::string_view kAdd = "worktree add";
  auto commit = run_git(ctx, t.env, t.mirror, {"rev-parse", "--verify", import_ref + "^{commit}"}, true);
  if (!commit.ok()) return std::unexpected(git_failure("import bundle", commit, commit.out));
  std::string new_id(base::trim_ascii_space(commit.out));
  const std::string branch_ref = "refs/heads/" + t.branch;
  auto old = run_git(ctx, t.env, t.mirror, {"rev-parse", "--verify", "--quiet", branch_ref}, true);
  std::string old_id = old.ok() ? std::string(base::trim_ascii_space(old.out)) : std::string(kNoObject);

  if (exists(t.worktree)) {
    auto name = fresh_name(restore_folder(t.worktree, kOldInfix));
    if (!name) return std::unexpected(base::wrapf(name.error(), "{}: {}", kAdd, name.error().message()));
    // Locked, its registration survives a prune (another restore's) while
    // the folder is between names; one locked already is left as it was.
    bool locked = run_git(ctx, t.env, t.mirror, {"worktree", "lock", "--reason", std::string(kLockReason),
                                                 t.worktree}, true)
                      .ok();
    if (::rename(t.worktree.c_str(), name->c_str()) != 0) {
      auto cause = base::path_error("rename", t.worktree, errno);
      if (locked) (void)run_git(ctx, t.env, t.mirror, {"worktree", "unlock", t.worktree}, true);
      return std::unexpected(base::wrapf(cause, "{}: {}", kAdd, cause.message()));
    }
    aside = *name;
    undo.push([&t, name = *name, locked](const base::ContextPtr& c) {
      if (::rename(name.c_str(), t.worktree.c_str()) != 0) return;
      repair_links(c, t, t.worktree);
      if (locked) (void)run_git(c, t.env, t.mirror, {"worktree", "unlock", t.worktree}, true);
    });
    repair_links(ctx, t, *name);
    // A registration that did not follow (a broken folder) must not claim the new one.
    clear_stale_registration(ctx, t, t.worktree);
  }
  if (::rename(built.c_str(), t.worktree.c_str()) != 0) {
    auto cause = base::path_error("rename", built, errno);
    return std::unexpected(base::wrapf(cause, "{}: {}", kAdd, cause.message()));
  }
  undo.push([&t, built](const base::ContextPtr& c) {
    if (::rename(t.worktree.c_str(), built.c_str()) == 0) repair_links(c, t, built);
  });
  // Locked since it was added, so no prune dropped it while it was renamed.
  if (auto st = git_step(ctx, t, kAdd, t.worktree, {"worktree", "repair"}); !st) return st;
  if (auto st = git_step(ctx, t, kAdd, t.mirror, {"worktree", "unlock", t.worktree}); !st) return st;
  if (auto st = git_step(ctx, t, "import bundle", t.mirror, {"update-ref", branch_ref, new_id, old_id}); !st) {
    return st;
  }
  undo.push([&t, branch_ref, old_id](const base::ContextPtr& c) {
    if (old_id == kNoObject) {
      (void)run_git(c, t.env, t.mirror, {"update-ref", "-d", branch_ref}, true);
    } else {
      (void)run_git(c, t.env, t.mirror, {"update-ref", branch_ref, old_id}, true);
    }
  });
  return git_step(ctx, t, kAdd, t.worktree, {"symbolic-ref", "HEAD", branch_ref});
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
  std::string resolved = fs::weakly_canonical(worktree, ec).string();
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
  for (std::string_view key : required) {
    if (auto st = check_url(urls[std::string(key)]); !st) {
      return std::unexpected(base::wrapf(st.error(), "download {}: {}", key, st.error().message()));
    }
  }

  auto staging = StagingDir::create(kStagingPrefix, t.data_root);
  if (!staging) {
    return std::unexpected(
        base::wrapf(staging.error(), "restore staging dir: {}", staging.error().message()));
  }
  std::string bundle = staging->file(kBundle.file);
  std::string patch = staging->file(kPatch.file);
  if (auto st = download_as(ctx, client, kBundle.key, urls[std::string(kBundle.key)], bundle); !st) return st;
  if (auto st = download_as(ctx, client, kPatch.key, urls[std::string(kPatch.key)], patch); !st) return st;

  // Everything is built and checked beside the old worktree, which goes only
  // once the new one has taken its place; until then each step is undone.
  Undo undo;
  const std::string import_ref =
      std::string(kImportRefs) + fs::path(t.worktree).filename().string() + "-" + random_digits();
  if (auto st = import_bundle(ctx, t, bundle, import_ref, undo); !st) return st;

  std::string parent = fs::path(t.worktree).parent_path().string();
  if (auto st = base::mkdir_all(parent, kFolderMode); !st) return st;
  if (!exists(t.worktree)) clear_stale_registration(ctx, t, t.worktree);
  auto built = fresh_name(restore_folder(t.worktree, kNewInfix));
  if (!built) return std::unexpected(built.error());
  undo.push([&t, path = *built](const base::ContextPtr& c) { remove_tree(c, t, path); });
  if (auto st = git_step(ctx, t, "worktree add", t.mirror, {"worktree", "add", "--detach", "--lock", "--reason", std::string(kLockReason), *built, import_ref});
      !st) {
    return st;
  }
  if (auto st = apply_patch(ctx, t, *built, patch); !st) return st;

  std::optional<std::string> conversation;
  if (!t.transcript.empty()) {
    std::string staged = staging->file(kConversation.file);
    const std::string& url = urls[std::string(kConversation.key)];
    if (auto st = download_as(ctx, client, kConversation.key, url, staged); !st) return st;
    auto prepared = prepare_conversation(staged, t.transcript, undo);
    if (!prepared) return std::unexpected(prepared.error());
    conversation = *prepared;
  }

  std::optional<std::string> aside;
  if (auto st = swap_in(ctx, t, *built, import_ref, aside, undo); !st) return st;
  if (auto st = verify(ctx, t); !st) return st;
  if (conversation && ::rename(conversation->c_str(), t.transcript.c_str()) != 0) {
    return std::unexpected(conversation_error(base::path_error("rename", *conversation, errno)));
  }
  undo.forget();

  // Done: only leftovers go from here on, whatever becomes of the request.
  auto after = base::Context::with_timeout(base::Context::background(), kUndoLimit);
  if (aside) remove_tree(after, t, *aside);
  (void)run_git(after, t.env, t.mirror, {"update-ref", "-d", import_ref}, true);
  return {};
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
  t.data_root = fs::path(t.mirror).parent_path().string();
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
