// Reading and writing the install marker's list.
#include "updater/install_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "lib/app_folder.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;

// The marker's text before its list, as desktop/install-marker has it.
constexpr std::string_view kMarkerText =
    "This folder is Lumaris's own install folder: updates replace it whole.\n"
    "Keep nothing else in it.\n";

}  // namespace

// A missing or unreadable marker is an error; lines before kMarkerListLine are ignored, and a text
// without that line gives nullopt.
base::Result<std::optional<std::set<std::string>>> read_marker_list(const fs::path& install_dir) {
  fs::path path = install_dir / lib::kInstallMarker;
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit; a failure without it, such as a file that did not open, is an
  // error.
  if (!in.good() && !in.eof()) return base::fail(fmt::format("read {}: cannot read", path.string()));
  std::optional<std::set<std::string>> list;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // After the list line every non-empty line is an entry; duplicates collapse in the set, and
    // lines are kept as they are, spaces included.
    if (list) {
      if (!line.empty()) list->insert(std::move(line));
    } else if (line == kMarkerListLine) {
      list.emplace();
    }
  }
  return list;
}

base::Status write_marker(const fs::path& dir, const std::set<std::string>& entries) {
  fs::path path = dir / lib::kInstallMarker;
  std::string text = fmt::format("{}\n{}\n", kMarkerText, kMarkerListLine);
  for (const auto& e : entries) text += e + "\n";
  // O_NOFOLLOW makes the open fail when the marker path is a symbolic link, rather than writing
  // through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::fail(fmt::format("write {}: {}", path.string(), base::system_text(errno)));
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal before writing anything is retried; a short write loops on
    // for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fail(fmt::format("write {}: {}", path.string(), base::system_text(err)));
    }
    done += static_cast<size_t>(n);
  }
  int synced = ::fsync(fd);
  int err = errno;
  // The fsync error wins; a close error is reported only when fsync succeeded.
  if (::close(fd) != 0 && synced == 0) {
    synced = -1;
    err = errno;
  }
  if (synced != 0) return base::fail(fmt::format("write {}: {}", path.string(), base::system_text(err)));
  return {};
}

const std::set<std::string>& unlisted_install_entries() {
  // Built once, on the first call, and kept for the program's life.
  static const std::set<std::string> entries = {
      "ostrel-desktop", "ostrel-agent", "icons", "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
  };
  return entries;
}

}  // namespace ostrel::updater
