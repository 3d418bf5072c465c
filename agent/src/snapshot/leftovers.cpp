// Staging folders of crashed archives and restores, cleared at start.
#include "snapshot/leftovers.h"

#include <array>
#include <filesystem>

#include "base/error.h"
#include "base/log.h"
#include "snapshot/artifacts.h"

namespace ostrel::snapshot {

namespace {

namespace fs = std::filesystem;

// Staging folders are named prefix, owner and '-', e.g. "snapshot-<owner>-...".
constexpr std::array<std::string_view, 2> kStagingPrefixes = {"snapshot-", "restore-"};

// Failures are logged and not returned, so that start-up goes on.
void remove_folder(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) {
    base::logf("remove leftover {}: {}", p.string(), ec.message());
  } else {
    base::logf("removed leftover {}", p.string());
  }
}

void clear_staging(const std::string& owner) {
  std::error_code ec;
  // If the root cannot be listed, ec is set, the iteration yields nothing, and nothing is removed.
  for (const auto& e : fs::directory_iterator(temp_root(), ec)) {
    std::string name = e.path().filename();
    for (std::string_view prefix : kStagingPrefixes) {
      if (name.starts_with(std::string(prefix) + owner + "-")) remove_folder(e.path());
    }
  }
}

}  // namespace

void clear_leftovers(const std::string& data_root) { clear_staging(staging_owner(data_root)); }

}  // namespace ostrel::snapshot
