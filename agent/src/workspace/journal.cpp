// Journal records on disk: written through a synced temporary file and a rename.
#include "workspace/journal.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "workspace/files.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kSuffix = ".json";
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

// The cause stays wrapped as the error's cause, so callers can still inspect the underlying
// failure.
base::Error failed(std::string_view what, const std::string& id, const base::Error& cause) {
  return base::wrapf(cause, "{} journal {}: {}", what, id, cause.message());
}

}  // namespace

std::string Journal::path(const std::string& workspace_id) const {
  return files::join(dir_, workspace_id + std::string(kSuffix));
}

base::Status Journal::write(const JournalRecord& record) const {
  auto fail = [&](const base::Error& cause) -> base::Status {
    return std::unexpected(failed("write", record.id, cause));
  };
  // The folder is made on every write, so the first record under a fresh root needs no separate
  // setup.
  if (auto made = base::mkdir_all(dir_, kDirMode); !made) return fail(made.error());
  if (auto replaced = files::replace_file(path(record.id), base::json::to_json(record), kFileMode);
      !replaced) {
    return fail(replaced.error());
  }
  // Without syncing the folder, a crash could lose the rename and leave the old record, or none,
  // for a restarted agent to act on.
  if (auto synced = files::sync_dir(dir_); !synced) return fail(synced.error());
  return {};
}

base::Result<std::optional<JournalRecord>> Journal::read(const std::string& workspace_id) const {
  const std::string file = path(workspace_id);
  struct stat st{};
  // Only a missing file means there is no record; any other lstat failure goes on to read_file,
  // which reports its own error.
  if (lstat(file.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = files::read_file(file);
  if (!text) return std::unexpected(failed("read", workspace_id, text.error()));
  auto record = base::json::from_json<JournalRecord>(*text, base::json::Extent::kWholeText);
  if (!record) return std::unexpected(failed("read", workspace_id, record.error()));
  return *record;
}

base::Status Journal::remove(const std::string& workspace_id) const {
  const std::string file = path(workspace_id);
  if (unlink(file.c_str()) != 0) {
    // A record that is already gone counts as removed, so removal can be repeated after a crash.
    if (errno == ENOENT) return {};
    return std::unexpected(failed("remove", workspace_id, base::path_error("remove", file, errno)));
  }
  // The deletion is made durable; otherwise a crash could bring the record back and a restart
  // would resume a change that is already whole.
  if (auto synced = files::sync_dir(dir_); !synced) {
    return std::unexpected(failed("remove", workspace_id, synced.error()));
  }
  return {};
}

std::vector<std::string> Journal::pending() const {
  std::vector<std::string> ids;
  auto entries = files::list_dir(dir_);
  // A folder that cannot be listed, for example one never made, yields no pending ids.
  if (!entries) return ids;
  for (const files::DirEntry& e : *entries) {
    // For example, "abc.json" gives "abc"; a leftover "abc.json.tmp" from replace_file does not
    // end in ".json" and is skipped, as are folders.
    if (!e.folder && e.name.ends_with(kSuffix)) ids.push_back(e.name.substr(0, e.name.size() - kSuffix.size()));
  }
  return ids;
}

}  // namespace ostrel::workspace
