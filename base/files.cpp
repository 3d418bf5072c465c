// File-system steps shared by the packages.
#include "base/files.h"

#include <errno.h>
#include <sys/stat.h>

namespace base {

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error path_error(std::string_view op, std::string_view path, int err) {
  return errorf("{} {}: {}", op, path, errno_text(err));
}

// Works top-down by recursion: for "a/b/c" it first makes "a/b", which first makes "a", and each
// mkdir runs on the way back. An empty path, or a last slash at index 0 as in "/x", ends the
// recursion, since the root needs no making.
Status mkdir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(path_error("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = mkdir_all(path.substr(0, slash), mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // EEXIST alone is not enough, because the path may have appeared in the meantime as a file;
    // is_dir tells the two apart.
    if (err == EEXIST && is_dir(path)) return {};
    return fail(path_error("mkdir", path, err));
  }
  return {};
}

}  // namespace base
