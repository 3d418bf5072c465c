// The data root's paths and the facts store: each workspace's facts file, cached, written durably through a rename.
#include "workspace/store.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "cast/recorder.h"
#include "workspace/files.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kWorkspacesDir = "workspaces";
constexpr std::string_view kCastsDir = "casts";
constexpr std::string_view kMirrorDir = "repo.git";
constexpr std::string_view kRootLock = "agent.lock";
constexpr unsigned kRootMode = 0700;
constexpr unsigned kRootLockMode = 0600;
constexpr std::string_view kJournalDir = "journal";
constexpr unsigned kFactsDirMode = 0700;
constexpr unsigned kFactsFileMode = 0600;
constexpr auto kWriteFactsFailed = "write facts {}: {}";
constexpr auto kReadFactsFailed = "read facts {}: {}";

// Drops every trailing slash but keeps a lone "/", so "/data//" becomes "/data" and "/" stays "/";
// paths are then joined onto this form.
std::string clean_root(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

base::Result<int> hold_root_lock(const std::string& root) {
  // The root folder is made first so that the O_CREAT open below has a folder to create the lock
  // file in.
  std::string dir = clean_root(root);
  std::string path = files::join(dir, kRootLock);
  if (auto st = base::mkdir_all(dir, kRootMode); !st) {
    return std::unexpected(base::wrapf(st.error(), "lock {}: {}", path, st.error().message()));
  }
  // O_NOFOLLOW refuses a symbolic link at the lock path; read-only access is enough, since
  // flock(2) does not need write access.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kRootLockMode);
  if (fd < 0) {
    auto cause = base::path_error("open", path, errno);
    return std::unexpected(base::wrapf(cause, "lock {}: {}", path, cause.message()));
  }
  // LOCK_NB makes a held lock fail at once instead of blocking; on success the descriptor is
  // returned still open, which is what keeps the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  // errno is saved before close(), which may overwrite it.
  int err = errno;
  ::close(fd);
  // Only EWOULDBLOCK means another process holds the lock; any other flock failure is reported
  // with its errno text.
  if (err == EWOULDBLOCK) {
    return base::fail(base::errorf("lock {}: an agent is already running on {}: stop it first", path, dir));
  }
  return std::unexpected(base::errno_error(fmt::format("lock {}", path), err));
}

Store::Store(std::string root) : root_(clean_root(std::move(root))) {}

std::string Store::managed_worktree_path(const std::string& workspace_id) const {
  return files::join(files::join(root_, kWorkspacesDir), workspace_id);
}

std::string Store::mirror_path() const { return files::join(root_, kMirrorDir); }

std::string Store::cast_dir(const std::string& workspace_id) const {
  return files::join(files::join(root_, kCastsDir), workspace_id);
}

std::string Store::cast_path(const std::string& workspace_id) const {
  return files::join(cast_dir(workspace_id), cast::kCastFileName);
}

std::string Store::facts_dir() const { return files::join(root_, kFactsDir); }

std::string Store::journal_dir() const { return files::join(root_, kJournalDir); }

std::string Store::facts_path(const std::string& workspace_id) const {
  return files::join(facts_dir(), workspace_id + std::string(kFactsSuffix));
}

// Goes through get(), so unreadable facts fall back to the managed folder just as missing facts
// do, and so does an in-place record with an empty repo_path.
std::string Store::worktree_path(const std::string& workspace_id) {
  auto facts = get(workspace_id);
  if (facts && facts->in_place && !facts->repo_path.empty()) return facts->repo_path;
  return managed_worktree_path(workspace_id);
}

base::Result<std::optional<WorkspaceFacts>> Store::load(const std::string& workspace_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // A cache hit does not look at the file, so a record stays answerable after its file is removed
  // behind the store's back.
  if (auto it = cache_.find(workspace_id); it != cache_.end()) return it->second;
  const std::string path = facts_path(workspace_id);
  struct stat st{};
  // Only a missing file is "no facts"; any other lstat failure goes on to read_file, which reports
  // its own error.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(base::wrapf(cause, kReadFactsFailed, workspace_id, cause.message()));
  };
  auto text = files::read_file(path);
  // Neither failure path touches cache_, so the next load reads the file again.
  if (!text) return fail(text.error());
  // An empty or cut file is what a power loss leaves of an unsynced write:
  // it is damage, not a workspace without facts.
  auto facts = base::json::from_json<WorkspaceFacts>(*text, base::json::Extent::kWholeText);
  if (!facts) return fail(facts.error());
  // Only a successfully decoded record is cached.
  cache_.emplace(workspace_id, *facts);
  return *facts;
}

std::optional<WorkspaceFacts> Store::get(const std::string& workspace_id) {
  auto facts = load(workspace_id);
  return facts ? *facts : std::nullopt;
}

std::vector<base::Error> Store::unreadable() {
  std::vector<base::Error> out;
  auto entries = files::list_dir(facts_dir());
  // A facts folder that cannot be listed, for instance one not yet made, yields no errors.
  if (!entries) return out;
  for (const files::DirEntry& entry : *entries) {
    if (entry.folder || !entry.name.ends_with(kFactsSuffix)) continue;
    // The id is the file name minus the suffix, "w1.json" giving "w1"; as a side effect each
    // readable file is loaded into the cache.
    auto facts = load(entry.name.substr(0, entry.name.size() - kFactsSuffix.size()));
    if (!facts) out.push_back(facts.error());
  }
  return out;
}

base::Status Store::set(const std::string& workspace_id, const WorkspaceFacts& facts) {
  // Serialized before any file work; mu_ is not taken while writing.
  const std::string data = base::json::to_json(facts);
  auto fail = [&](const base::Error& cause) -> base::Status {
    // The failure is both logged and returned, with the same "write facts ID: CAUSE" text.
    base::logf(kWriteFactsFailed, workspace_id, cause.message());
    return std::unexpected(base::wrapf(cause, kWriteFactsFailed, workspace_id, cause.message()));
  };
  if (auto made = base::mkdir_all(facts_dir(), kFactsDirMode); !made) return fail(made.error());
  if (auto replaced = files::replace_file(facts_path(workspace_id), data, kFactsFileMode); !replaced) {
    return fail(replaced.error());
  }
  {
    // The file holds the new record from the rename on; the cache follows it.
    std::lock_guard<std::mutex> lock(mu_);
    cache_[workspace_id] = facts;
  }
  // The rename is durable only once the folder is: until then a power loss
  // can bring the old file back, which the caller must not be told is
  // replaced.
  if (auto synced = files::sync_dir(facts_dir()); !synced) return fail(synced.error());
  return {};
}

void Store::forget(const std::string& workspace_id) {
  std::lock_guard<std::mutex> lock(mu_);
  cache_.erase(workspace_id);
  std::error_code ec;
  // mu_ is still held here, so a load that missed the cache waits until the file is gone; the
  // error_code makes a file that is already missing no failure.
  std::filesystem::remove(facts_path(workspace_id), ec);
}

}  // namespace ostrel::workspace
