// The artefact table and the staging folders of archive and restore.
#include "snapshot/artifacts.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "base/files.h"
#include "workspace/files.h"

namespace ostrel::snapshot {

namespace {

// Caps the retries when the random names keep colliding with existing folders.
constexpr int kStagingAttempts = 10000;

}  // namespace

std::string temp_root() { return base::env_or("TMPDIR", "/tmp"); }

std::string staging_owner(const std::string& data_root) {
  std::error_code ec;
  // weakly_canonical resolves the parts of the path that exist, so different spellings of one root
  // give the same digits; on error the path is hashed as given.
  std::string resolved = std::filesystem::weakly_canonical(data_root, ec).string();
  if (ec) resolved = data_root;
  // FNV-1a: stable across runs and builds, unlike std::hash.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : resolved) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Zero-padded to 20 digits, the length of the largest 64-bit value, so every owner part has the
  // same width.
  return fmt::format("{:020}", h);
}

std::optional<Artifact> artifact_by_key(std::string_view key) {
  for (const Artifact& a : kArtifacts) {
    if (a.key == key) return a;
  }
  return std::nullopt;
}

base::Result<StagingDir> StagingDir::create(std::string_view prefix, const std::string& data_root) {
  std::random_device rd;
  // mt19937 yields 32-bit values, so the random part has up to 10 decimal digits.
  std::mt19937 rng(rd());
  std::string root = temp_root();
  std::string name = std::string(prefix) + staging_owner(data_root) + "-";
  for (int i = 0; i < kStagingAttempts; i++) {
    std::string path = workspace::files::join(root, name + std::to_string(rng()));
    // mkdir creates the folder or fails, in one step, so two processes never get the same folder.
    // EEXIST means try another name; any other error ends the attempt.
    if (::mkdir(path.c_str(), 0700) == 0) return StagingDir(path);
    if (errno != EEXIST) return std::unexpected(base::path_error("mkdir", path, errno));
  }
  return base::fail(base::errorf("mkdir {}/{}*: too many existing folders", root, name));
}

StagingDir::~StagingDir() {
  // A moved-from object holds an empty path and removes nothing.
  if (path_.empty()) return;
  std::error_code ec;
  // Errors are ignored; a destructor has no way to report them.
  std::filesystem::remove_all(path_, ec);
}

std::string restore_folder(const std::string& worktree, std::string_view infix) {
  std::filesystem::path w(worktree);
  // For worktree "/d/ab" and ".new-" this gives "/d/.ab.new-".
  return (w.parent_path() / ("." + w.filename().string() + std::string(infix))).string();
}

std::string StagingDir::file(std::string_view name) const {
  return workspace::files::join(path_, name);
}
}  // namespace ostrel::snapshot
