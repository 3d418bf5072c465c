// Creating workspaces: the bypass refusal, fixed conversation ids, and what a folder on this machine is.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::workspace {

class GitRunner;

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

// What `folder` is: an absolute path to a folder, in a repository with a
// commit or not. Only git's own answer makes it "no repository": a git that
// cannot run, or an ended context, is an error.
base::Result<FolderInfo> inspect_folder(const GitRunner& git, const base::ContextPtr& ctx,
                                        const std::string& folder);

}  // namespace ostrel::workspace
