// Every JSON record that crosses the agent's API: request bodies, answers,
// stream events, terminal messages and the claims of the access token. The
// field lists below are the wire form: keys in this order, with the presence
// each one declares (see base/json.h for what the presences mean).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace ostrel::protocol {

using base::json::field;
using base::json::Presence;
using base::json::Raw;

// The payload of an access token.
struct OstrelTokenClaims {
  std::string workspace_id;  // one workspace, or "*" for the listing only
  std::string project_id;
  std::string computer_id;
  std::string user_id;
  int64_t exp = 0;  // Unix seconds; valid up to and including this second

  static constexpr auto fields() {
    using R = OstrelTokenClaims;
    return std::tuple{field("workspaceId", &R::workspace_id), field("projectId", &R::project_id),
                      field("computerId", &R::computer_id), field("userId", &R::user_id),
                      field("exp", &R::exp)};
  }
};

struct ErrorBody {
  std::string code;
  std::string message;

  static constexpr auto fields() {
    return std::tuple{field("code", &ErrorBody::code), field("message", &ErrorBody::message)};
  }
};

// The body of every failed HTTP request.
struct ErrorResponse {
  ErrorBody error;

  static constexpr auto fields() { return std::tuple{field("error", &ErrorResponse::error)}; }
};

struct CreateWorkspaceRequest {
  std::string workspace_id;
  std::string repo_full_name;  // read and not used
  std::string branch;
  std::string base_branch;
  std::string repo_path;
  std::string permission_mode;
  std::string title;

  static constexpr auto fields() {
    using R = CreateWorkspaceRequest;
    return std::tuple{field("workspaceId", &R::workspace_id),
                      field("repoFullName", &R::repo_full_name),
                      field("branch", &R::branch),
                      field("baseBranch", &R::base_branch),
                      field("repoPath", &R::repo_path, Presence::kOmitEmpty),
                      field("permissionMode", &R::permission_mode, Presence::kOmitEmpty),
                      field("title", &R::title, Presence::kOmitEmpty)};
  }
};

// One entry of the workspace listing.
struct LocalSession {
  std::string workspace_id;
  std::string name;
  std::string title;
  std::string folder;    // the folder on this machine the workspace was made from
  std::string worktree;  // the folder the session works in
  std::string branch;
  std::string base_branch;
  bool in_place = false;  // the folder itself is used, no worktree
  std::string created_at;
  bool running = false;

  static constexpr auto fields() {
    using R = LocalSession;
    return std::tuple{field("workspaceId", &R::workspace_id), field("name", &R::name),
                      field("title", &R::title),              field("folder", &R::folder),
                      field("worktree", &R::worktree),        field("branch", &R::branch),
                      field("baseBranch", &R::base_branch),   field("inPlace", &R::in_place),
                      field("createdAt", &R::created_at),     field("running", &R::running)};
  }
};

// The coding agent's own key names.
struct TokenUsageAmounts {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;

  static constexpr auto fields() {
    using R = TokenUsageAmounts;
    return std::tuple{field("input_tokens", &R::input_tokens),
                      field("output_tokens", &R::output_tokens),
                      field("cache_creation_input_tokens", &R::cache_creation_input_tokens),
                      field("cache_read_input_tokens", &R::cache_read_input_tokens)};
  }
};

struct WorkspaceSummary {
  std::string state;  // "starting", "running", "exited" or "archived"
  std::string started_at;
  std::optional<std::string> ended_at;  // absent while the session runs
  int64_t duration = 0;                 // whole seconds, never negative
  std::string last_activity;
  TokenUsageAmounts token_usage;
  int64_t changed_files = 0;
  std::vector<std::string> files_touched;  // relative paths, sorted
  int64_t commit_count = 0;
  std::optional<std::string> last_assistant_message;

  static constexpr auto fields() {
    using R = WorkspaceSummary;
    return std::tuple{
        field("state", &R::state),
        field("startedAt", &R::started_at),
        field("endedAt", &R::ended_at, Presence::kOptionalNull),
        field("duration", &R::duration),
        field("lastActivity", &R::last_activity),
        field("tokenUsage", &R::token_usage),
        field("changedFiles", &R::changed_files),
        field("filesTouched", &R::files_touched),
        field("commitCount", &R::commit_count),
        field("lastAssistantMessage", &R::last_assistant_message, Presence::kOptionalNull)};
  }
};

// One entry of the change list.
struct ChangedFile {
  std::string path;    // relative to the worktree
  std::string status;  // "untracked", "added", "deleted", "renamed" or "modified"
  int64_t additions = 0;
  int64_t deletions = 0;

  static constexpr auto fields() {
    using R = ChangedFile;
    return std::tuple{field("path", &R::path), field("status", &R::status),
                      field("additions", &R::additions), field("deletions", &R::deletions)};
  }
};

struct ArchiveUpload {
  std::string artifact;
  std::string url;

  static constexpr auto fields() {
    return std::tuple{field("artifact", &ArchiveUpload::artifact), field("url", &ArchiveUpload::url)};
  }
};

struct ArchiveWorkspaceRequest {
  std::string archived_at;
  std::vector<ArchiveUpload> uploads;

  static constexpr auto fields() {
    using R = ArchiveWorkspaceRequest;
    return std::tuple{field("archivedAt", &R::archived_at), field("uploads", &R::uploads)};
  }
};

struct RestoreDownload {
  std::string artifact;
  std::string url;

  static constexpr auto fields() {
    return std::tuple{field("artifact", &RestoreDownload::artifact),
                      field("url", &RestoreDownload::url)};
  }
};

struct RestoreWorkspaceRequest {
  std::string branch;
  std::string base_branch;
  std::optional<std::string> session_id;  // null or missing: none
  std::vector<RestoreDownload> downloads;

  static constexpr auto fields() {
    using R = RestoreWorkspaceRequest;
    return std::tuple{field("branch", &R::branch),
                      field("baseBranch", &R::base_branch, Presence::kOmitEmpty),
                      field("sessionId", &R::session_id, Presence::kOptionalNull),
                      field("downloads", &R::downloads)};
  }
};

// The first event of an event stream read from its start.
struct WorkspaceStateChanged {
  std::string t = "state";
  std::string workspace_id;
  std::string state;  // "running" or "starting"

  static constexpr auto fields() {
    using R = WorkspaceStateChanged;
    return std::tuple{field("t", &R::t), field("workspaceId", &R::workspace_id),
                      field("state", &R::state)};
  }
};

// One block of a message's content; the same form in transcripts and on the wire.
struct ContentBlock {
  std::string type;  // "text", "thinking", "tool_use", "tool_result" or another
  std::string text;
  std::string id;
  std::string name;
  Raw input;
  std::string tool_use_id;
  Raw content;

  static constexpr auto fields() {
    using R = ContentBlock;
    return std::tuple{field("type", &R::type),
                      field("text", &R::text, Presence::kOmitEmpty),
                      field("id", &R::id, Presence::kOmitEmpty),
                      field("name", &R::name, Presence::kOmitEmpty),
                      field("input", &R::input, Presence::kOmitEmpty),
                      field("toolUseId", &R::tool_use_id, Presence::kOmitEmpty),
                      field("content", &R::content, Presence::kOmitEmpty)};
  }
  bool operator==(const ContentBlock&) const = default;
};

struct ConversationMessage {
  std::string t = "message";
  std::string uuid;
  std::optional<std::string> parent_uuid;
  std::string role;
  std::string model;
  std::string timestamp;  // as the transcript record writes it
  std::vector<ContentBlock> content;

  static constexpr auto fields() {
    using R = ConversationMessage;
    return std::tuple{field("t", &R::t),
                      field("uuid", &R::uuid),
                      field("parentUuid", &R::parent_uuid, Presence::kOptionalNull),
                      field("role", &R::role),
                      field("model", &R::model, Presence::kOmitEmpty),
                      field("timestamp", &R::timestamp),
                      field("content", &R::content)};
  }
};

// A message from a terminal client.
struct PtyClientMessage {
  std::string t;     // "input", "resize" or "ping"
  std::string data;  // the keystrokes of "input"
  int64_t cols = 0;  // the terminal size of "resize"
  int64_t rows = 0;

  static constexpr auto fields() {
    using R = PtyClientMessage;
    return std::tuple{field("t", &R::t), field("data", &R::data, Presence::kOmitEmpty),
                      field("cols", &R::cols, Presence::kOmitEmpty),
                      field("rows", &R::rows, Presence::kOmitEmpty)};
  }

  // "ping" and "input" whatever the rest holds; "resize" with both sizes in
  // 1..65535. "t" is compared exactly.
  bool valid() const;
};

inline constexpr int64_t kMaxTerminalSize = 65535;

// A message to a terminal client.
struct PtyServerMessage {
  std::string t;  // "output", "role", "pong" or "exit"
  std::string data;
  std::optional<int64_t> seq;  // batch number of "output"
  std::optional<bool> writer;  // the role of "role"
  std::optional<int64_t> code;  // the code of "exit"

  static constexpr auto fields() {
    using R = PtyServerMessage;
    return std::tuple{field("t", &R::t), field("data", &R::data, Presence::kOmitEmpty),
                      field("seq", &R::seq, Presence::kOptionalOmit),
                      field("writer", &R::writer, Presence::kOptionalOmit),
                      field("code", &R::code, Presence::kOptionalOmit)};
  }
};

}  // namespace ostrel::protocol
