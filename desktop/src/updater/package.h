// The Linux update package: a .tar.gz of the install folder's contents.
// Its members are checked before anything is extracted; it is extracted into
// a staging folder beside the install folder (same file system) and swapped
// in with one atomic rename, so a failed install leaves the install folder
// exactly as it was.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::updater {

struct Member {
  enum class Type { kFile, kDirectory, kSymlink, kHardlink, kOther };
  std::string name;  // as the archive gives it (long names and pax paths applied)
  Type type = Type::kOther;
  std::string link;  // target of a symbolic or hard link
};

// Reads the member headers of a gzip-compressed tar archive.
base::Result<std::vector<Member>> list_members(const std::filesystem::path& archive);

// Refuses an absolute name, a ".." component, a member other than a file,
// folder or link, a symbolic link whose target leaves the archive's root or
// goes through another link, a hard link to a name that is refused itself,
// and a name that goes through a symbolic link of the archive.
base::Status check_members(const std::vector<Member>& members);

// A folder beside `install_dir` for one install: created on make, removed
// with everything in it on destruction.
class StagingDir {
 public:
  static base::Result<StagingDir> make(const std::filesystem::path& install_dir);
  StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Checks, extracts and swaps in `archive` (already verified) for
// `install_dir`, using `staging` for the new tree; the old tree ends up in
// `staging` and goes with it.
base::Status install_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& install_dir, const StagingDir& staging);

}  // namespace ostrel::updater
