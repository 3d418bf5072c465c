// Creation helpers that tests reach directly.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::workspace {

class Service;

// The refusal of "bypassPermissions" for a folder on this machine; the route
// answers it (and errors wrapping it) as an invalid request.
const base::Error& bypass_refused_error();

// A random version-4 UUID in lower-case hex, 36 characters.
std::string new_session_id();

struct FolderInfo {
  std::string top_level;  // the repository's top level, or the folder as given
  bool is_repository = false;  // a repository with at least one commit
  std::string branch;          // current branch; empty when none or detached
};

base::Result<FolderInfo> inspect_folder(const Service& svc, const base::ContextPtr& ctx,
                                        const std::string& folder);

}  // namespace ostrel::workspace
