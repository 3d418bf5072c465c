// restore() and materialize(): a workspace rebuilt from its archive through the mirror.
#include "snapshot/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "snapshot/artifacts.h"
#include "workspace/files.h"
#include "workspace/journal.h"
#include "workspace/service.h"
#include "workspace/transcript_location.h"
#include "workspace/worktrees.h"

namespace ostrel::snapshot {

namespace {

namespace files = workspace::files;
namespace fs = std::filesystem;

// What materialize() works on.
struct RestoreTarget {
  std::string mirror;
  std::string worktree;
  std::string branch;
  std::string transcript;  // where the conversation goes; "" for none
  std::vector<std::string> env;  // of the git runs
  std::string data_root;  // names the staging folder (see StagingDir)
};

constexpr std::string_view kStagingPrefix = "restore-";
constexpr std::string_view kTranscriptSuffix = ".jsonl";
constexpr std::string_view kPreparedInfix = ".restore-";
constexpr std::string_view kEmptyBody = "empty body";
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
                                  const std::string& bundle, const std::string& quarantine) {
  constexpr std::string_view kStep = "import bundle";
  const std::string objects = files::join(t.mirror, kObjectsDir);
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove{quarantine};
  const std::string packs = files::join(quarantine, kPackDir);
  if (auto st = base::mkdir_all(packs, kFolderMode); !st) {
    return std::unexpected(base::wrapf(st.error(), "{}: {}", kStep, st.error().message()));
  }
  auto env = base::env_with(t.env, {"GIT_OBJECT_DIRECTORY=" + quarantine,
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
base::Status import_bundle(const base::ContextPtr& ctx, const RestoreTarget& t, const std::string& bundle,
                           const workspace::JournalRecord& record) {
  constexpr std::string_view kStep = "import bundle";
  if (auto st = git_step(ctx, t, kStep, t.mirror, {"bundle", "verify", "--quiet", bundle}); !st) return st;
  const std::string branch_ref = "refs/heads/" + t.branch;
  auto heads = run_git(ctx, t.env, t.mirror, {"bundle", "list-heads", bundle, branch_ref}, true);
  if (!heads.ok()) return std::unexpected(git_failure(kStep, heads, heads.out));
  if (heads.out.find(" " + branch_ref + "\n") == std::string::npos) {
    return base::fail(base::errorf("{}: branch {} is not in the bundle", kStep, base::quote(t.branch)));
  }
  if (auto st = unbundle_quarantined(ctx, t, bundle, record.quarantine); !st) return st;
  return git_step(ctx, t, kStep, t.mirror,
                  {"fetch", "--no-tags", bundle, "+" + branch_ref + ":" + record.import_ref});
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

// Where the downloaded transcript is copied beside its destination (the
// staging folder may lie on another file system), so that putting it in
// place is one rename. The copy and the folder made for it are recorded
// before they are made.
base::Status prepare_conversation(const std::string& staged, workspace::JournalRecord& record,
                                  const workspace::Journal& journal) {
  const std::string& dest = record.transcript;
  struct stat st;
  if (::stat(staged.c_str(), &st) != 0 || st.st_size == 0) {
    // Never an empty file over a transcript that exists.
    if (exists(dest)) return base::fail(conversation_error(base::Error(std::string(kEmptyBody))));
    return base::fail(base::errorf("restore: conversation JSONL was not written to {}", dest));
  }
  fs::path parent = fs::path(dest).parent_path();
  auto copy = fresh_name(files::join(parent.string(), "." + fs::path(dest).filename().string() +
                                                          std::string(kPreparedInfix)));
  if (!copy) return std::unexpected(conversation_error(copy.error()));
  record.transcript_copy = *copy;
  if (!exists(parent.string())) record.transcript_dir = parent.string();
  if (auto written = journal.write(record); !written) return written;
  if (!record.transcript_dir.empty()) {
    if (auto made = base::mkdir_all(parent.string(), kFolderMode); !made) return made;
  }
  std::error_code ec;
  fs::copy_file(staged, *copy, ec);
  if (ec) {
    return std::unexpected(conversation_error(base::errorf("write {}: {}", *copy, ec.message())));
  }
  return {};
}

// The commit `rev` names in the mirror; empty when none.
std::string mirror_commit(const base::ContextPtr& ctx, const RestoreTarget& t, const std::string& rev) {
  auto r = run_git(ctx, t.env, t.mirror, {"rev-parse", "--verify", "--quiet", rev + "^{commit}"}, true);
  return r.ok() ? std::string(base::trim_ascii_space(r.out)) : std::string();
}

// The repository that registers the worktree `dir`; empty when it is no
// linked worktree.
std::string registering_repo(const base::ContextPtr& ctx, const RestoreTarget& t, const std::string& dir) {
  if (!is_file(files::join(dir, ".git"))) return "";
  auto r = run_git(ctx, t.env, dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  return r.ok() ? std::string(base::trim_ascii_space(r.out)) : std::string();
}

// The new worktree takes the old one's place. The new one was built detached
// (a branch can be checked out in one worktree only, and the old one may
// hold it); folders are renamed and their links repaired, which works for
// any old folder -- a worktree of the mirror, of a user's repository, or a
// broken one -- and for worktrees with submodules, which `worktree move`
// refuses. The branch is then set and the new HEAD attached to it, which
// leaves its files and index as they are. The record names the folder the
// old worktree is set aside in and both commits of the branch before any
// of it happens.
base::Status swap_in(const base::ContextPtr& ctx, const RestoreTarget& t, workspace::JournalRecord& record,
                     const workspace::Journal& journal) {
  constexpr std::string_view kAdd = "worktree add";
  const workspace::GitRunner git(t.env);
  record.new_commit = mirror_commit(ctx, t, record.import_ref);
  if (record.new_commit.empty()) return base::fail(base::errorf("import bundle: {} names no commit", record.import_ref));
  const std::string branch_ref = "refs/heads/" + t.branch;
  record.old_commit = mirror_commit(ctx, t, branch_ref);
  if (exists(t.worktree)) {
    auto name = fresh_name(restore_folder(t.worktree, kOldInfix));
    if (!name) return std::unexpected(base::wrapf(name.error(), "{}: {}", kAdd, name.error().message()));
    record.aside = *name;
    record.aside_repo = registering_repo(ctx, t, t.worktree);
  }
  record.step = std::string(workspace::kStepSwap);
  if (auto written = journal.write(record); !written) return written;

  if (!record.aside.empty()) {
    if (::rename(t.worktree.c_str(), record.aside.c_str()) != 0) {
      auto cause = base::path_error("rename", t.worktree, errno);
      return std::unexpected(base::wrapf(cause, "{}: {}", kAdd, cause.message()));
    }
    workspace::repair_worktree_links(git, ctx, record.aside);
  }
  if (::rename(record.built.c_str(), t.worktree.c_str()) != 0) {
    auto cause = base::path_error("rename", record.built, errno);
    return std::unexpected(base::wrapf(cause, "{}: {}", kAdd, cause.message()));
  }
  if (auto st = git_step(ctx, t, kAdd, t.worktree, {"worktree", "repair"}); !st) return st;
  std::vector<std::string> move = {"update-ref", branch_ref, record.new_commit};
  if (!record.old_commit.empty()) move.push_back(record.old_commit);
  if (auto st = git_step(ctx, t, "import bundle", t.mirror, move); !st) return st;
  return git_step(ctx, t, kAdd, t.worktree, {"symbolic-ref", "HEAD", branch_ref});
}

// The workspace that has `branch` checked out in the mirror, other than
// the restore's own folder; nullopt when none does.
std::optional<std::string> holder_of(const base::ContextPtr& ctx, const RestoreTarget& t) {
  auto r = run_git(ctx, t.env, t.mirror, {"worktree", "list", "--porcelain"});
  if (!r.ok()) return std::nullopt;
  const std::string want = "branch refs/heads/" + t.branch;
  // As git prints them: resolved, whether or not the folder is there.
  auto resolved = [](const fs::path& p) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : canonical.lexically_normal();
  };
  const fs::path own = resolved(t.worktree);
  fs::path path;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("worktree ")) path = resolved(line.substr(9));
    if (line != want || path == own) continue;
    // A workspace's folder is named by its id.
    if (path.parent_path() == own.parent_path()) return path.filename().string();
    return path.string();
  }
  return std::nullopt;
}

// Downloads the bundle and the patch into a private staging folder, then,
// under a journal record written before each step that changes anything,
// imports the bundle's branch under a reference of the restore's own,
// builds the new worktree detached beside the old one with the patch
// applied, copies the transcript beside its place, swaps the new worktree
// in, sets the branch, verifies and writes the facts. The record then says
// "done"; until it does, settling it puts everything back as it was.
base::Status materialize(const base::ContextPtr& ctx, const RestoreTarget& t,
                         const std::vector<protocol::RestoreDownload>& downloads, HttpClient& client,
                         workspace::Service& svc, workspace::JournalRecord& record) {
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
  // once the new one has taken its place.
  const workspace::Journal& journal = svc.journal();
  auto quarantine = fresh_name(files::join(files::join(t.mirror, kObjectsDir), kQuarantinePrefix));
  if (!quarantine) return std::unexpected(base::wrapf(quarantine.error(), "import bundle: {}", quarantine.error().message()));
  auto built = fresh_name(restore_folder(t.worktree, kNewInfix));
  if (!built) return std::unexpected(built.error());
  record.quarantine = *quarantine;
  record.built = *built;
  record.import_ref = std::string(kImportRefs) + fs::path(t.worktree).filename().string() + "-" + random_digits();
  record.step = std::string(workspace::kStepBuild);
  if (auto written = journal.write(record); !written) return written;
  if (auto st = import_bundle(ctx, t, bundle, record); !st) return st;

  std::string parent = fs::path(t.worktree).parent_path().string();
  if (auto st = base::mkdir_all(parent, kFolderMode); !st) return st;
  // A registration of the workspace's own folder in the mirror whose folder
  // is gone (an add cut inside git) would claim the folder once it exists
  // again; git drops that one registration.
  if (!exists(t.worktree)) (void)run_git(ctx, t.env, t.mirror, {"worktree", "remove", "-f", "-f", t.worktree}, true);
  if (auto st = git_step(ctx, t, "worktree add", t.mirror, {"worktree", "add", "--detach", record.built, record.import_ref});
      !st) {
    return st;
  }
  if (auto st = apply_patch(ctx, t, record.built, patch); !st) return st;

  if (!t.transcript.empty()) {
    std::string staged = staging->file(kConversation.file);
    const std::string& url = urls[std::string(kConversation.key)];
    if (auto st = download_as(ctx, client, kConversation.key, url, staged); !st) return st;
    if (auto st = prepare_conversation(staged, record, journal); !st) return st;
  }

  if (auto st = swap_in(ctx, t, record, journal); !st) return st;
  if (auto st = verify(ctx, t); !st) return st;
  if (record.facts) {
    if (auto st = svc.set_facts(record.id, *record.facts); !st) return st;
  }
  record.step = std::string(workspace::kStepDone);
  return journal.write(record);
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

namespace {

// rebuild() by a caller that holds the workspace's lifecycle lock.
base::Status rebuild_locked(workspace::Service& svc, const base::ContextPtr& ctx,
                            const std::string& workspace_id, const std::string& branch,
                            const std::string& base_branch, const std::optional<std::string>& session_id,
                            const std::vector<protocol::RestoreDownload>& downloads, HttpClient& client) {
  if (!session_id || session_id->empty()) {
    return base::fail("cannot restore: snapshot has no Claude session id");
  }
  if (!valid_session_id(*session_id)) {
    return base::fail(base::errorf("cannot restore: invalid session id {}", base::quote(*session_id)));
  }
  if (refused_branch(branch)) return base::fail("invalid branch name");
  if (auto settled = svc.settle(ctx, workspace_id); !settled) return settled;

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
  // Moving a branch under another worktree would drop that worktree's
  // commits from every branch.
  if (auto holder = holder_of(ctx, t)) {
    return base::fail(base::errorf("restore: branch {} is checked out in workspace {}", base::quote(branch), *holder));
  }

  workspace::JournalRecord record{.op = std::string(workspace::kOpRestore), .id = workspace_id,
                                  .worktree = t.worktree, .repos = {t.mirror}, .branch = branch,
                                  .transcript = t.transcript};
  record.facts = workspace::WorkspaceFacts{.branch = branch, .base_branch = base_branch};
  if (auto old = svc.facts(workspace_id); old) record.old_facts = *old;
  auto built = materialize(ctx, t, downloads, client, svc, record);
  // Settled whatever happened, on a context that outlasts the request:
  // finished once the record says done, else put back as it was.
  auto settle_ctx = base::Context::with_timeout(base::Context::background(), kUndoLimit);
  auto settled = svc.settle(settle_ctx, workspace_id);
  if (!built) {
    if (!settled) base::log_line(settled.error().message());
    return built;
  }
  return settled;
}

}  // namespace

base::Status rebuild(workspace::Service& svc, const base::ContextPtr& ctx, const std::string& workspace_id,
                     const std::string& branch, const std::string& base_branch,
                     const std::optional<std::string>& session_id,
                     const std::vector<protocol::RestoreDownload>& downloads, HttpClient& client) {
  auto life = svc.lock_lifecycle(workspace_id);
  return rebuild_locked(svc, ctx, workspace_id, branch, base_branch, session_id, downloads, client);
}

base::Result<std::string> restore(workspace::Service& svc, const base::ContextPtr& ctx,
                                  const std::string& workspace_id, const std::string& branch,
                                  const std::string& base_branch,
                                  const std::optional<std::string>& session_id,
                                  const std::vector<protocol::RestoreDownload>& downloads,
                                  HttpClient& client) {
  auto life = svc.lock_lifecycle(workspace_id);
  if (auto st = rebuild_locked(svc, ctx, workspace_id, branch, base_branch, session_id, downloads, client); !st) {
    return std::unexpected(st.error());
  }
  return svc.resume(ctx, workspace_id, "", std::move(life));
}

}  // namespace ostrel::snapshot
