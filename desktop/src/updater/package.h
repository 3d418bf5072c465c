// The Linux update package: a .tar.gz of the install folder's contents.
// One reader (libarchive) both checks each member and writes it, so the
// check and the extraction never read a header differently. The package is
// unpacked into a staging folder beside the install folder (same file
// system), the unpacked tree is walked once more, and it is swapped in with
// one atomic rename, so a failed install leaves the install folder exactly
// as it was.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace ostrel::updater {

// Unpacks the gzip-compressed tar archive `archive` into the existing empty
// folder `into`. Each member is checked before it is written: an absolute
// name, a ".." component, a member other than a file, folder or link, a
// symbolic link whose target leaves the archive's root, and a hard link to a
// refused name end the unpacking; nothing is ever written through a link.
// Files get mode 0755 (executable in the package) or 0644, folders 0755. Any
// failed write fails, and each file's size on disk is checked against the
// package.
base::Status unpack_package(const std::filesystem::path& archive, const std::filesystem::path& into);

// Walks an unpacked tree: refuses anything but files, folders and links, a
// symbolic link that resolves outside `root`, and a file that shares its
// data with a file outside `root`.
base::Status check_tree(const std::filesystem::path& root);

// The sentinel under every refusal of a folder that is not the app's own
// ("the app is not in an install folder of its own: ..."): the one failure
// that reinstalling mends.
const base::Error& not_own_folder();

// Ok when `install_dir` is the app's own: it carries the install marker
// (app_folder.h); otherwise "the app is not in an install folder of its
// own: PATH".
base::Status check_own_folder(const std::filesystem::path& install_dir);

// Ok when everything in `install_dir` but its marker was put there by the
// install or an update, as the marker lists it (install_marker.h), so that
// swapping removes nothing the app didn't bring; otherwise "the app is not in
// an install folder of its own: PATH holds NAME, which neither the install
// nor an update put there". A marker without a list counts what the first
// installs laid out and whatever `fresh` (the unpacked package) brings.
base::Status check_nothing_foreign(const std::filesystem::path& install_dir, const std::filesystem::path& fresh);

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

// Unpacks and checks `archive` (already verified) for `install_dir`, which
// must be the app's own, using `staging` for the new tree; writes the marker
// listing the new tree, syncs it to the disk and swaps it in. The old tree
// ends up in `staging` and goes with it; on any failure the install folder
// is left as it was.
base::Status install_archive(const std::filesystem::path& archive,
                             const std::filesystem::path& install_dir, const StagingDir& staging);

}  // namespace ostrel::updater
