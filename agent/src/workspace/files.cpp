// File helpers of the workspace package: paths, whole-file reads and writes, folder listing.
#include "workspace/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"

namespace ostrel::workspace::files {

base::Status write_file(const std::string& path, std::string_view data, unsigned mode,
                        bool durable) {
  // An existing file is truncated in place and keeps its permissions; `mode` applies only when the
  // call creates the file, and the process umask still narrows it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(base::path_error("open", path, errno));
  size_t done = 0;
  // A single write may take fewer bytes than asked, so the loop resumes at `done` until every byte
  // is written.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // An interrupted write moved no bytes, so it is retried without advancing `done`.
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return std::unexpected(base::path_error("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // The fsync comes before close so that a failure to reach the disk is reported; the descriptor
  // is still closed on that path.
  if (durable && fsync(fd) != 0) {
    int err = errno;
    close(fd);
    return std::unexpected(base::path_error("fsync", path, err));
  }
  // Close can report a delayed write error, so its result decides success.
  if (close(fd) != 0) return std::unexpected(base::path_error("close", path, errno));
  return {};
}

base::Status replace_file(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  // The temporary file is synced before the rename, so the rename can never expose a file whose
  // bytes are not yet on disk.
  if (auto written = write_file(tmp, data, mode, /*durable=*/true); !written) {
    unlink(tmp.c_str());
    return written;
  }
  // The temporary file sits beside `path`, on the same file system, so rename replaces the old
  // file in one step; readers see either the old content or the new.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error cause = base::path_error("rename", tmp + " " + path, errno);
    unlink(tmp.c_str());
    return std::unexpected(cause);
  }
  return {};
}

base::Status sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::path_error("open", dir, errno));
  // errno is captured before close, which could overwrite it.
  int err = fsync(fd) != 0 ? errno : 0;
  close(fd);
  if (err != 0) return std::unexpected(base::path_error("fsync", dir, err));
  return {};
}

base::Result<std::string> read_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::path_error("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return std::unexpected(base::path_error("read", path, err));
    }
    // A read of zero bytes is end of file.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::optional<std::vector<DirEntry>> list_dir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<DirEntry> out;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems report no type in the entry, so lstat decides; lstat does not follow
    // links, so a link to a folder stays `folder == false`.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = lstat(join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), folder});
  }
  closedir(d);
  // readdir order is unspecified; sorting by bytes gives a fixed order, with "B" before "a".
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  // For example, join("a/", "/b") gives "a/b", and join("", "b") gives "b" with no leading slash.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string base_name(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  // A path with no slash is its own last element: "name" gives "name".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace ostrel::workspace::files
