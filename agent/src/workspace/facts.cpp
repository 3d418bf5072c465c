// The facts store: each workspace's facts file, cached, written through a rename.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "base/log.h"
#include "workspace/files.h"
#include "workspace/service.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr unsigned kFactsDirMode = 0700;
constexpr unsigned kFactsFileMode = 0600;
constexpr auto kWriteFactsFailed = "write facts {}: {}";

}  // namespace

std::optional<WorkspaceFacts> Service::get_facts(const std::string& workspace_id) {
  std::lock_guard<std::mutex> lock(facts_mu_);
  if (auto it = facts_.find(workspace_id); it != facts_.end()) return it->second;
  auto text = files::read_file(facts_path(workspace_id));
  if (!text) return std::nullopt;
  auto facts = base::json::from_json<WorkspaceFacts>(*text, base::json::Extent::kWholeText);
  if (!facts) return std::nullopt;
  facts_.emplace(workspace_id, *facts);
  return *facts;
}

base::Status Service::set_facts(const std::string& workspace_id, const WorkspaceFacts& facts) {
  {
    std::lock_guard<std::mutex> lock(facts_mu_);
    facts_[workspace_id] = facts;
  }
  // A reader sees the old file or the new one, never a part: the bytes go to
  // a temporary file that is then renamed over the facts file in one step.
  const std::string data = base::json::to_json(facts);
  const std::string path = facts_path(workspace_id);
  const std::string tmp = path + std::string(kTempSuffix);
  auto fail = [&](const base::Error& cause) -> base::Status {
    base::logf(kWriteFactsFailed, workspace_id, cause.message());
    return std::unexpected(base::wrapf(cause, kWriteFactsFailed, workspace_id, cause.message()));
  };
  if (auto made = files::mkdir_all(files::join(root_, kFactsDir), kFactsDirMode); !made) {
    return fail(made.error());
  }
  if (auto written = files::write_file(tmp, data, kFactsFileMode); !written) {
    unlink(tmp.c_str());
    return fail(written.error());
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error cause = files::path_error("rename", tmp + " " + path, errno);
    unlink(tmp.c_str());
    return fail(cause);
  }
  return {};
}

}  // namespace ostrel::workspace
