// Allow-list, creation folder rule, listing and authorised agent requests.
#include "local_ostrel/bridge.h"

#include <filesystem>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "local_ostrel/commands.h"
#include "local_ostrel/http_client.h"
#include "lib/url.h"
#include "local_ostrel/identity.h"

namespace ostrel::local_ostrel {

namespace fs = std::filesystem;

namespace {

// Always returns at least one piece, since each separator adds one. "" gives one empty piece,
// "a//b" gives "a", "" and "b", and a trailing separator leaves a trailing empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Strips every leading slash, so "//workspaces" matches the same as "/workspaces".
std::string_view strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// Returns -1 for a character that is not a hex digit; callers test for that with >= 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a blank, then percent escapes;
// a "%" not followed by two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  // For example, "a+b%2Fc" decodes to "a b/c". A "%4" at the very end is copied unchanged, because
  // two more characters must follow the "%".
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Escapes can produce any byte, so the decoded text goes through utf8_sanitize before callers
  // compare it.
  return base::utf8_sanitize(out);
}

// Any parse failure becomes nullopt and its error is dropped; agent_call then uses a null value in
// place of the body.
std::optional<base::json::Value> parse_json(const std::string& body) {
  auto v = base::json::parse(body, base::json::Extent::kWholeText);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The folder a creation body names, or nullopt when it names none. A second
// key that differs from "repoPath" only in letter case counts as none: the
// agent matches keys without regard to case and could read that one instead
// of the folder checked here.
std::optional<std::string> creation_folder(const base::json::Value& body) {
  if (!body.is_object()) return std::nullopt;
  std::optional<std::string> folder;
  // Every key is visited, not just the first match, so a case variant anywhere in the object
  // refuses the body. A "repoPath" that is not a string also refuses it.
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "repoPath") {
      if (!it.value().is_string()) return std::nullopt;
      folder = it.value().get<std::string>();
    } else if (base::equal_fold_ascii(it.key(), "repoPath")) {
      return std::nullopt;
    }
  }
  return folder;
}

// The path goes out as a browser would send it: what it leaves raw, a blank
// among it, is percent-encoded, so the agent reads the query that
// valid_changes_query judged. Control characters are left for the client to
// refuse: none of them may reach the request line.
std::string agent_url(const AgentHandle& agent, std::string_view path) {
  std::string url = "http://" + agent.addr + std::string(path);
  return lib::browser_escaped(url).value_or(url);
}

}  // namespace

// The path is cut at the first "?" and matched segment by segment, and the workspace id must equal
// the second segment exactly. The result is the method to send. For id "w1", "GET
// /workspaces/w1/changes?path=src/a.c" gives "GET". "/workspaces/w2/summary", or summary with any
// query, is refused with the method and path in the message.
std::expected<std::string, std::string> allowed_route(std::string_view method, std::string_view path,
                                                      std::string_view workspace_id) {
  size_t q = path.find('?');
  std::string_view route = path.substr(0, q);
  std::optional<std::string_view> query;
  if (q != std::string_view::npos) query = path.substr(q + 1);
  auto segments = split(strip_leading_slashes(route), '/');

  if (method == "GET" && segments.size() == 3 && segments[0] == "workspaces" &&
      segments[1] == workspace_id) {
    if (segments[2] == "summary" && !query) return std::string("GET");
    if (segments[2] == "changes" && (!query || valid_changes_query(*query))) return std::string("GET");
  }
  // No POST may carry a query. Creation is the single segment "workspaces"; every other POST needs
  // three segments ending in one of the listed actions.
  if (method == "POST" && !query) {
    if (segments.size() == 1 && segments[0] == "workspaces") return std::string("POST");
    if (segments.size() == 3 && segments[0] == "workspaces" && segments[1] == workspace_id) {
      for (const char* action : {"start", "stop", "resume", "destroy", "message"}) {
        if (segments[2] == action) return std::string("POST");
      }
    }
  }
  return std::unexpected("route-not-allowed: " + std::string(method) + " " + std::string(path));
}

// Exactly one "path" pair is accepted, and empty pieces such as "&&" are skipped. "path=src/a.c"
// passes, while "path=/etc", "path=a/../b", "path=", "path=a&path=b" and any other name fail.
// Names and values are decoded before these checks, so "%2E%2E" counts as "..".
bool valid_changes_query(std::string_view query) {
  // As a URL parser reads it: tabs and line breaks are dropped, trailing
  // controls and blanks trimmed, and a "#" starts the fragment.
  std::string text;
  for (char c : query) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  if (size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);

  std::optional<std::string> value;
  int pairs = 0;
  for (std::string_view piece : split(text, '&')) {
    if (piece.empty()) continue;
    ++pairs;
    size_t eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    if (name != "path") return false;
    value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
  }
  if (pairs != 1 || !value || value->empty() || value->front() == '/') return false;
  if (value->find('\0') != std::string::npos) return false;
  for (std::string_view segment : split(*value, '/')) {
    if (segment == "..") return false;
  }
  return true;
}

// The query is not split off here, so "workspaces?x" is not a creation route; allowed_route
// refuses any POST with a query anyway.
bool is_creation_route(std::string_view method, std::string_view path) {
  return method == "POST" && strip_leading_slashes(path) == "workspaces";
}

// The path must exist, and links, "." and ".." are resolved. Any filesystem error gives nullopt,
// so a missing folder never matches.
std::optional<std::string> canonical_folder(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

// Entries that are not objects, or that lack a string "folder", are skipped. Each listed folder is
// made canonical too, so two spellings of one directory compare equal.
bool session_works_in(const base::json::Value& listing, const std::string& canonical) {
  if (!listing.is_array()) return false;
  for (const auto& entry : listing) {
    if (!entry.is_object()) continue;
    auto folder = entry.find("folder");
    if (folder == entry.end() || !folder->is_string()) continue;
    auto resolved = canonical_folder(folder->get<std::string>());
    if (resolved && *resolved == canonical) return true;
  }
  return false;
}

// The token is minted for the fixed listing workspace and project. A 2xx body that parses but is
// not an object with "workspaces" gives an empty array. The value under "workspaces" is returned
// whatever its type, and session_works_in returns false for anything but an array.
std::expected<base::json::Value, std::string> list_sessions(LocalOstrel& state) {
  auto agent = state.agent();
  if (!agent) return std::unexpected(agent.error());
  auto device = device_id();
  if (!device) return std::unexpected(device.error());
  std::string token = mint_token(agent->secret, kListingWorkspace, kListingProject, *device);
  auto answer = http_send("GET", agent_url(*agent, "/workspaces"), token, std::nullopt);
  if (!answer) return std::unexpected("agent-unreachable: " + answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected("agent: listing sessions failed (" + std::to_string(answer->status) + " " +
                           reason_phrase(answer->status) + ")");
  }
  auto parsed = base::json::parse(answer->body, base::json::Extent::kWholeText);
  if (!parsed) return std::unexpected("error decoding response body: " + parsed.error().message());
  if (parsed->is_object()) {
    if (auto it = parsed->find("workspaces"); it != parsed->end()) return *it;
  }
  return base::json::Value::array();
}

// nullopt means the folder is allowed. The folder must exist first; then it is checked against the
// locally chosen folders, and only if that fails is the agent asked for its sessions. A failed
// listing returns its own message as the refusal.
std::optional<std::string> check_chosen(LocalOstrel& state, const std::string& path) {
  auto canonical = canonical_folder(path);
  if (!canonical) return std::string(kFolderMissing);
  if (state.is_chosen_folder(*canonical)) return std::nullopt;
  auto listing = list_sessions(state);
  if (!listing) return listing.error();
  if (session_works_in(*listing, *canonical)) return std::nullopt;
  return std::string(kFolderNotChosen);
}

// The route is checked before a token is minted, and the method actually sent is the one
// allowed_route returns.
std::expected<base::json::Value, std::string> agent_call(
    const AgentHandle& agent, const std::string& device, const std::string& method,
    const std::string& path, const std::optional<base::json::Value>& body,
    const std::string& workspace_id, const std::string& project_id) {
  auto route_method = allowed_route(method, path, workspace_id);
  if (!route_method) return std::unexpected(route_method.error());
  std::string token = mint_token(agent.secret, workspace_id, project_id, device);

  std::optional<std::string> json_body;
  if (body) {
    base::json::Value sent = *body;
    // The default is added only on creation with an object body and no "permissionMode" key. A
    // caller's own value, of any type, is sent as given.
    if (is_creation_route(method, path) && sent.is_object() && !sent.contains("permissionMode")) {
      sent["permissionMode"] = kDefaultPermissionMode;
    }
    json_body.emplace();
    base::json::write_value(*json_body, sent);
  }

  auto answer = http_send(*route_method, agent_url(agent, path), token, json_body);
  if (!answer) return std::unexpected("agent-unreachable: " + answer.error());
  // A body that does not parse becomes null. On success that null is returned; on failure the
  // generic message is used.
  base::json::Value parsed = parse_json(answer->body).value_or(base::json::Value());
  if (answer->status >= 200 && answer->status <= 299) return parsed;
  // When the status is not 2xx, the agent's error.message string becomes the failure text if one
  // is present.
  if (parsed.is_object()) {
    auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        return std::unexpected("agent: " + message->get<std::string>());
      }
    }
  }
  return std::unexpected(std::string("agent: request failed"));
}

lib::CommandResult local_agent_request(LocalOstrel& state, const std::string& method,
                                       const std::string& path,
                                       const std::optional<base::json::Value>& body,
                                       const std::string& workspace_id,
                                       const std::string& project_id) {
  // The ids are checked first, then the folder rule for creation, and only then are the agent
  // handle and device id looked up for the call itself.
  if (auto bad = check_ids(workspace_id, project_id)) return std::unexpected(*bad);
  // Absent and null both mean no body.
  std::optional<base::json::Value> given;
  // With no body, creation_folder is never consulted, so a creation request without a body fails
  // with kFolderRequired.
  if (body && !body->is_null()) given = *body;
  if (is_creation_route(method, path)) {
    auto folder = given ? creation_folder(*given) : std::nullopt;
    if (!folder) return std::unexpected(std::string(kFolderRequired));
    if (auto refused = check_chosen(state, *folder)) {
      return std::unexpected(*refused);
    }
  }
  auto agent = state.agent();
  if (!agent) return std::unexpected(agent.error());
  auto device = device_id();
  if (!device) return std::unexpected(device.error());
  return agent_call(*agent, *device, method, path, given, workspace_id, project_id);
}

// Errors from the listing pass through unchanged as the command's error.
lib::CommandResult local_list_sessions(LocalOstrel& state) { return list_sessions(state); }

}  // namespace ostrel::local_ostrel
