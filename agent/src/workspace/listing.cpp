// The listing of workspaces made from folders on this machine.
#include <algorithm>

#include "workspace/files.h"
#include "workspace/service.h"
#include "workspace/store.h"

namespace ostrel::workspace {

namespace {


}  // namespace

std::vector<protocol::LocalSession> Service::local_sessions(const base::ContextPtr& ctx) {
  std::vector<protocol::LocalSession> out;
  // An unlistable folder (as before the first workspace exists) lists nothing.
  auto entries = files::list_dir(store_->facts_dir());
  if (!entries) return out;
  for (const files::DirEntry& entry : *entries) {
    // ".json.tmp" files and anything else are skipped.
    if (entry.folder || !entry.name.ends_with(kFactsSuffix)) continue;
    std::string id = entry.name.substr(0, entry.name.size() - kFactsSuffix.size());
    auto facts = store_->get(id);
    if (!facts || facts->repo_path.empty()) continue;  // the mirror's workspaces are not listed
    protocol::LocalSession s;
    s.workspace_id = id;
    s.name = facts->name.empty() ? files::base_name(facts->repo_path) : facts->name;
    s.title = facts->title;
    s.folder = facts->repo_path;
    s.worktree = worktree_path(id);
    s.branch = facts->branch;
    s.base_branch = facts->base_branch;
    s.in_place = facts->in_place;
    s.created_at = facts->created_at;
    s.running = session_alive(ctx, id);
    out.push_back(std::move(s));
  }
  // Byte-wise comparison of RFC 3339 texts orders by time; an empty text
  // sorts below every time and so comes last.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.created_at > b.created_at;
  });
  return out;
}

}  // namespace ostrel::workspace
