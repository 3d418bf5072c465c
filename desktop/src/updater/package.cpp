// Unpacking, checking and swapping in an update package.
#include "updater/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/app_folder.h"
#include "updater/install_marker.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;

// Components of a relative name, "." and empty ones dropped.
std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view c = name.substr(0, slash);
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// Checks a member name; the normalised name on success ("" for the root).
base::Result<std::string> check_name(const std::string& name) {
  if (name.starts_with('/')) return base::fail(fmt::format("member {}: absolute name", base::quote(name)));
  // The install marker lists names one per line.
  if (name.find('\n') != std::string::npos) return base::fail(fmt::format("member {}: line break in name", base::quote(name)));
  auto parts = components(name);
  for (const auto& p : parts) {
    if (p == "..") return base::fail(fmt::format("member {}: \"..\" in name", base::quote(name)));
  }
  return join(parts);
}

// Whether a symbolic link at `name` with target `link` stays inside the
// root, judged by name alone (the walk after unpacking resolves it for real).
bool link_stays_inside(const std::string& name, const std::string& link) {
  if (link.empty() || link.starts_with('/')) return false;
  auto at = components(name);
  if (!at.empty()) at.pop_back();
  for (const auto& c : components(link)) {
    if (c != "..") {
      at.push_back(c);
    } else if (at.empty()) {
      return false;
    } else {
      at.pop_back();
    }
  }
  return true;
}

bool inside(const fs::path& root, const fs::path& p) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

}  // namespace

base::Status unpack_package(const fs::path& archive_path, const fs::path& into) {
  std::error_code ec;
  // Real path: nothing of the prefix counts as a link of the package.
  fs::path root = fs::canonical(into, ec);
  if (ec) return base::fail(fmt::format("unpack package: {}: {}", into.string(), ec.message()));

  std::unique_ptr<archive, ArchiveDeleter> in(archive_read_new());
  std::unique_ptr<archive, DiskDeleter> out(archive_write_disk_new());
  if (!in || !out) return base::fail("read package: out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No owners: the files are the user's. No writing through links.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return base::fail("read package: " + archive_text(in.get()));
  }
  archive_entry* entry = nullptr;
  // Size of every regular file as the package gives it, by name.
  std::map<std::string, la_int64_t> sizes;
  int r;
  while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname(entry);
    std::string given = raw ? raw : "";
    auto name = check_name(given);
    if (!name) return base::fail(name.error());
    auto q = base::quote(given);
    const char* hardlink = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    if (hardlink != nullptr) {
      auto target = check_name(hardlink);
      if (!target || target->empty()) return base::fail(fmt::format("member {}: hard link outside the package", q));
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || !link_stays_inside(*name, link)) {
        return base::fail(fmt::format("member {}: symbolic link outside the package", q));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return base::fail(fmt::format("member {}: unsupported type", q));
    }
    if (name->empty()) {
      if (type == AE_IFDIR && hardlink == nullptr) continue;  // the root itself
      return base::fail(fmt::format("member {}: not a folder", q));
    }
    archive_entry_set_pathname(entry, (root / *name).c_str());
    // The modes an install gives, whatever the package says: a package is
    // not trusted with set-user bits or with files others may write.
    if (hardlink == nullptr && type == AE_IFREG) {
      archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
      sizes[*name] = archive_entry_size(entry);
    } else if (hardlink == nullptr && type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
      sizes.erase(*name);
    } else {
      sizes.erase(*name);
    }
    // Anything short of ARCHIVE_OK fails: libarchive reports a write that
    // failed (a full disk) as a mere warning.
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return base::fail(fmt::format("member {}: {}", q, archive_text(out.get())));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return base::fail(fmt::format("member {}: {}", q, archive_text(out.get())));
      }
    }
    if (r != ARCHIVE_EOF) return base::fail(fmt::format("read package: {}", archive_text(in.get())));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return base::fail(fmt::format("member {}: {}", q, archive_text(out.get())));
    }
  }
  if (r != ARCHIVE_EOF) return base::fail("read package: " + archive_text(in.get()));
  if (archive_write_close(out.get()) != ARCHIVE_OK) return base::fail("unpack package: " + archive_text(out.get()));
  // What reached the disk, checked against the package.
  for (const auto& [name, size] : sizes) {
    struct stat st{};
    fs::path p = root / name;
    if (::lstat(p.c_str(), &st) != 0) {
      return base::fail(fmt::format("member {}: {}", base::quote(name), base::system_text(errno)));
    }
    if (!S_ISREG(st.st_mode) || st.st_size != size) {
      return base::fail(fmt::format("member {}: {} bytes written of {}", base::quote(name), st.st_size, size));
    }
  }
  return {};
}

base::Status check_tree(const fs::path& root_in) {
  std::error_code ec;
  fs::path root = fs::canonical(root_in, ec);
  if (ec) return base::fail(fmt::format("check package: {}: {}", root_in.string(), ec.message()));
  // Files with more than one name: every name must be in the tree.
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> shared;  // want, seen
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return base::fail(fmt::format("check package: {}: {}", root.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::fail(fmt::format("check package: {}", ec.message()));
    const fs::path& p = it->path();
    auto q = base::quote(p.lexically_relative(root).string());
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return base::fail(fmt::format("member {}: {}", q, base::system_text(errno)));
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1) {
        auto& [want, seen] = shared[{st.st_dev, st.st_ino}];
        want = st.st_nlink;
        seen++;
      }
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      fs::path target = fs::weakly_canonical(p, lec);
      if (lec || !(target == root || inside(root, target))) {
        return base::fail(fmt::format("member {}: symbolic link outside the package", q));
      }
      continue;
    }
    return base::fail(fmt::format("member {}: unsupported type", q));
  }
  for (const auto& [id, counts] : shared) {
    if (counts.first != counts.second) return base::fail("check package: a file is linked from outside the package");
  }
  return {};
}

const base::Error& not_own_folder() {
  static const base::Error sentinel("the app is not in an install folder of its own");
  return sentinel;
}

namespace {

base::Error not_own(const fs::path& install_dir) {
  return not_own_folder().wrap(not_own_folder().message() + ": " + install_dir.string());
}

base::Error foreign(const fs::path& install_dir, const fs::path& rel) {
  return not_own_folder().wrap(fmt::format("{}: {} holds {}, which neither the install nor an update put there",
                                           not_own_folder().message(), install_dir.string(),
                                           base::quote(rel.string())));
}

// Every entry under `root` but the marker, as relative paths.
base::Result<std::set<std::string>> entries_of(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return base::fail(fmt::format("list {}: {}", root.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::fail(fmt::format("list {}: {}", root.string(), ec.message()));
    auto rel = it->path().lexically_relative(root).string();
    if (rel != lib::kInstallMarker) out.insert(rel);
  }
  return out;
}

// Forces the tree under `root` to the disk: every file, then every folder.
base::Status sync_tree(const fs::path& root) {
  auto sync_one = [](const fs::path& p, int flags) -> base::Status {
    int fd = ::open(p.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::fail(fmt::format("sync {}: {}", p.string(), base::system_text(errno)));
    int r = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (r != 0) return base::fail(fmt::format("sync {}: {}", p.string(), base::system_text(err)));
    return {};
  };
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return base::fail(fmt::format("sync {}: {}", root.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::fail(fmt::format("sync {}: {}", root.string(), ec.message()));
    auto st = it->symlink_status(ec);
    if (ec) return base::fail(fmt::format("sync {}: {}", it->path().string(), ec.message()));
    if (fs::is_regular_file(st) || fs::is_directory(st)) {
      if (auto ok = sync_one(it->path(), fs::is_directory(st) ? O_DIRECTORY : 0); !ok) return ok;
    }
  }
  return sync_one(root, O_DIRECTORY);
}

}  // namespace

base::Status check_own_folder(const fs::path& install_dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(install_dir, ec)) ||
      !fs::is_regular_file(fs::symlink_status(install_dir / lib::kInstallMarker, ec))) {
    return std::unexpected(not_own(install_dir));
  }
  return {};
}

base::Status check_nothing_foreign(const fs::path& install_dir, const fs::path& fresh) {
  auto listed = read_marker_list(install_dir);
  if (!listed) return std::unexpected(not_own(install_dir));
  auto present = entries_of(install_dir);
  if (!present) return std::unexpected(not_own(install_dir));
  for (const auto& rel : *present) {
    bool own;
    if (*listed) {
      own = (*listed)->contains(rel);
    } else {
      // A marker from before the list: what the first installs laid out, or
      // what the new package brings (all a past update could have put there).
      std::error_code ec;
      own = unlisted_install_entries().contains(rel) || fs::exists(fs::symlink_status(fresh / rel, ec));
    }
    if (!own) return std::unexpected(foreign(install_dir, rel));
  }
  return {};
}

base::Result<StagingDir> StagingDir::make(const fs::path& install_dir) {
  fs::path dir = install_dir.lexically_normal();
  if (dir.filename().empty()) dir = dir.parent_path();
  // A relative or empty path would stage in whatever the working folder is.
  if (!dir.is_absolute() || dir.filename().empty()) {
    return base::fail(fmt::format("install folder {} is not an absolute folder path", base::quote(install_dir.string())));
  }
  std::string tmpl = (dir.parent_path() / ("." + dir.filename().string() + "-update-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return base::fail(fmt::format("create staging folder beside {}: {}", dir.string(), base::system_text(errno)));
  }
  return StagingDir(tmpl);
}

StagingDir::~StagingDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

base::Status install_archive(const fs::path& archive, const fs::path& install_dir,
                             const StagingDir& staging) {
  if (auto ok = check_own_folder(install_dir); !ok) return ok;
  fs::path fresh = staging.path() / "new";
  if (::mkdir(fresh.c_str(), 0755) != 0) {
    return base::fail(fmt::format("install: create {}: {}", fresh.string(), base::system_text(errno)));
  }
  if (auto ok = unpack_package(archive, fresh); !ok) return base::fail(ok.error().prefixed("check package"));
  if (auto ok = check_tree(fresh); !ok) return base::fail(ok.error().prefixed("check package"));
  if (auto ok = check_nothing_foreign(install_dir, fresh); !ok) return ok;
  // The new marker lists what this package brings: the next update may drop
  // or rename any of it.
  auto brought = entries_of(fresh);
  if (!brought) return base::fail(brought.error().prefixed("install"));
  if (auto ok = write_marker(fresh, *brought); !ok) return base::fail(ok.error().prefixed("install: write the install marker"));
  // On the disk before the swap: a crash or a full disk after it never
  // leaves a half-written program in the install folder's place.
  if (auto ok = sync_tree(fresh); !ok) return base::fail(ok.error().prefixed("install"));
  // One atomic step: the new tree takes the install folder's name and the
  // old tree moves into the staging folder, which is removed afterwards.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    return base::fail(fmt::format("install: swap in {}: {}", install_dir.string(), base::system_text(errno)));
  }
  int parent = ::open(install_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent >= 0) {
    ::fsync(parent);  // the swap itself; a failure here changes nothing that is already done
    ::close(parent);
  }
  return {};
}

}  // namespace ostrel::updater
