// The archive's artefacts (key, file name, upload order), the private
// staging folders that archive and restore build them in, and the git runner
// both use.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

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

// A new folder PREFIX<random decimal digits> in $TMPDIR (else /tmp), mode
// 0700, removed with everything in it when the object goes away.
class StagingDir {
 public:
  static base::Result<StagingDir> create(std::string_view prefix);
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

// The environment of the git runs: the session environment, never prompting.
std::vector<std::string> git_environment(const std::vector<std::string>& session_env);

// `git -C dir words...` with `env`, bound to ctx; `stdin_data` is handed to
// git as its standard input.
base::ProcessResult run_git(const base::ContextPtr& ctx, const std::vector<std::string>& env,
                            const std::string& dir, const std::vector<std::string>& words,
                            bool combine_output, std::string stdin_data = {});

// The run's error as git's failures print it: "exit status 128", or why it
// did not start.
std::string run_error(const base::ProcessResult& r);

}  // namespace ostrel::snapshot
