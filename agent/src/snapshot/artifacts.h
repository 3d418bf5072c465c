// The archive's artefacts (key, file name, upload order), the private
// staging folders that archive and restore build them in.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "workspace/git.h"

namespace ostrel::snapshot {

struct Artifact {
  std::string_view key;
  std::string_view file;
};

inline constexpr Artifact kConversation{"conversation", "conversation.jsonl"};
inline constexpr Artifact kCast{"cast", "session.cast"};
inline constexpr Artifact kBundle{"bundle", "worktree.bundle"};
inline constexpr Artifact kPatch{"patch", "uncommitted.patch"};
inline constexpr Artifact kSummary{"summary", "summary.json"};
inline constexpr Artifact kManifest{"manifest", "manifest.json"};

// Upload order; the first five are also the ones checksummed, the manifest
// is uploaded last.
inline constexpr std::array<Artifact, 6> kArtifacts = {kConversation, kCast, kBundle,
                                                       kPatch,        kSummary, kManifest};
inline constexpr size_t kChecksummed = 5;

// The artefact of that key, or nullopt.
std::optional<Artifact> artifact_by_key(std::string_view key);

// Where staging folders lie: $TMPDIR, else /tmp.
std::string temp_root();

// Decimal digits naming the data root (a hash of its resolved path): staging
// folders carry them, so that an agent started again on the same root knows
// which leftovers of a crash are its own.
std::string staging_owner(const std::string& data_root);

// A new folder PREFIX<owner>-<random decimal digits> in $TMPDIR (else /tmp),
// mode 0700, removed with everything in it when the object goes away.
class StagingDir {
 public:
  static base::Result<StagingDir> create(std::string_view prefix, const std::string& data_root);
  StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  ~StagingDir();

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The restore's folders beside a workspace's worktree W = .../ID: ".ID.new-"
// and digits while the new worktree is built, ".ID.old-" and digits for the
// old one until the new one has taken its place. Workspace ids hold no ".",
// so these names are never a workspace's own. Each folder and reference
// below is named in the restore's journal record before it is made, and
// only that record ever has one removed.
inline constexpr std::string_view kNewInfix = ".new-";
inline constexpr std::string_view kOldInfix = ".old-";
// The name such a folder begins with; random digits complete it.
std::string restore_folder(const std::string& worktree, std::string_view infix);
// The folder in the mirror's "objects" where a restore unbundles: "restore-"
// and digits.
inline constexpr std::string_view kQuarantinePrefix = "restore-";
// Where a restore imports the bundle's branch before the branch itself is set.
inline constexpr std::string_view kImportRefs = "refs/restore/";

// Archive and restore run git as the workspace service does, with its
// session environment.
using workspace::git_failure;
using workspace::run_git;

}  // namespace ostrel::snapshot
