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

constexpr int kStagingAttempts = 10000;

std::string temp_root() { return base::env_or("TMPDIR", "/tmp"); }

}  // namespace

std::optional<Artifact> artifact_by_key(std::string_view key) {
  for (const Artifact& a : kArtifacts) {
    if (a.key == key) return a;
  }
  return std::nullopt;
}

base::Result<StagingDir> StagingDir::create(std::string_view prefix) {
  std::random_device rd;
  std::mt19937 rng(rd());
  std::string root = temp_root();
  for (int i = 0; i < kStagingAttempts; i++) {
    std::string path = workspace::files::join(root, std::string(prefix) + std::to_string(rng()));
    if (::mkdir(path.c_str(), 0700) == 0) return StagingDir(path);
    if (errno != EEXIST) return std::unexpected(base::path_error("mkdir", path, errno));
  }
  return base::fail(base::errorf("mkdir {}{}*: too many existing folders", root, prefix));
}

StagingDir::~StagingDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string StagingDir::file(std::string_view name) const {
  return workspace::files::join(path_, name);
}


}  // namespace ostrel::snapshot
