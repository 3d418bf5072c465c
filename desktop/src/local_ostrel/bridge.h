// The page's way to the agent's REST API: which routes it may call, the
// rule that a workspace is created only in a folder the user chose, and one
// authorised request per call with a fresh token.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "local_ostrel/supervisor.h"

namespace ostrel::local_ostrel {

inline constexpr char kFolderRequired[] = "folder-required";
inline constexpr char kFolderMissing[] = "folder-missing";
inline constexpr char kFolderNotChosen[] = "folder-not-chosen";
inline constexpr char kListingWorkspace[] = "*";
inline constexpr char kListingProject[] = "local";
inline constexpr char kDefaultPermissionMode[] = "acceptEdits";

// "GET" or "POST" for a route the page may call for `workspace_id`, else
// "route-not-allowed: METHOD PATH".
std::expected<std::string, std::string> allowed_route(std::string_view method, std::string_view path,
                                                      std::string_view workspace_id);
// True for a query of exactly one pair "path" whose decoded value is a
// relative path without a ".." segment or NUL.
bool valid_changes_query(std::string_view query);
// POST to "workspaces" after every leading "/".
bool is_creation_route(std::string_view method, std::string_view path);

// The folder's canonical path, or nullopt when it cannot be resolved.
std::optional<std::string> canonical_folder(const std::string& path);
// Whether an entry of `listing` has a "folder" whose canonical path is
// `canonical`.
bool session_works_in(const base::json::Value& listing, const std::string& canonical);

// The agent's workspace listing (its "workspaces" member), or an error text.
std::expected<base::json::Value, std::string> list_sessions(LocalOstrel& state);
// nullopt when `path` may hold a new workspace: a picked folder, or the
// folder of a listed workspace; else kFolderMissing, kFolderNotChosen or the
// listing's error.
std::optional<std::string> check_chosen(LocalOstrel& state, const std::string& path);

// The authorised request itself (route check, token, request, answer).
std::expected<base::json::Value, std::string> agent_call(
    const AgentHandle& agent, const std::string& device, const std::string& method,
    const std::string& path, const std::optional<base::json::Value>& body,
    const std::string& workspace_id, const std::string& project_id);

}  // namespace ostrel::local_ostrel
