// The persisted facts of a workspace: the record the facts store keeps.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "claude/permission_mode.h"

namespace ostrel::workspace {

// The folder under the data root that holds one facts file per workspace.
inline constexpr std::string_view kFactsDir = "facts";
// A facts file's name is the workspace id followed by this.
inline constexpr std::string_view kFactsSuffix = ".json";

// The persisted facts of one workspace (ROOT/facts/ID.json).
struct WorkspaceFacts {
  std::string branch;
  std::string base_branch;
  claude::PermissionMode permission_mode;  // as given at creation
  // The folder's repository top level, or the folder itself when used in
  // place; empty for a workspace of the mirror. Non-empty means "local".
  std::string repo_path;
  bool in_place = false;
  std::string claude_session_id;  // fixed conversation id (in-place workspaces)
  std::string name;               // the last element of repo_path
  std::string title;
  std::string created_at;  // RFC 3339 in UTC, whole seconds, "Z"
  // The conversations the session moved through (a cleared conversation
  // goes on in a new one), oldest first; empty until the first move. Their
  // order fixes the event ids of each transcript.
  std::vector<std::string> conversations;

  bool operator==(const WorkspaceFacts&) const = default;

  static constexpr auto fields() {
    using base::json::field;
    using enum base::json::Presence;
    using R = WorkspaceFacts;
    return std::tuple{field("branch", &R::branch),
                      field("baseBranch", &R::base_branch),
                      field("permissionMode", &R::permission_mode, kOmitEmpty),
                      field("repoPath", &R::repo_path, kOmitEmpty),
                      field("inPlace", &R::in_place, kOmitEmpty),
                      field("claudeSessionId", &R::claude_session_id, kOmitEmpty),
                      field("name", &R::name, kOmitEmpty),
                      field("title", &R::title, kOmitEmpty),
                      field("createdAt", &R::created_at, kOmitEmpty),
                      field("conversations", &R::conversations, kOmitEmpty)};
  }
};

}  // namespace ostrel::workspace
