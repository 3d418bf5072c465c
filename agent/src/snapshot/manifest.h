// The archive manifest: written as "manifest.json", uploaded last and
// answered to the caller. Keys in the order below, none omitted; the keys of
// "checksums", "sizes" and "tokenUsage" in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "protocol/protocol.h"

namespace ostrel::snapshot {

// The agent's own version text.
inline constexpr std::string_view kOstrelVersion = "dev";
// Default of Manifest::version, so every manifest built by default carries it.
inline constexpr int64_t kManifestVersion = 1;
// produce() writes this as the tree's kind, beside the bundle and patch file names it lists.
inline constexpr std::string_view kTreeKind = "git-bundle+patch";

// Names the two staged files that rebuild the worktree together: the git bundle, and the patch
// applied on top of it.
struct Tree {
  std::string kind;
  std::string bundle;
  std::string patch;

  static constexpr auto fields() {
    using base::json::field;
    return std::tuple{field("kind", &Tree::kind), field("bundle", &Tree::bundle),
                      field("patch", &Tree::patch)};
  }
};

// The summary's token totals with their keys in byte order.
struct SortedTokenUsage {
  // Declared in ascending byte order of their keys ("cache_creation..." before "cache_read..."
  // because 'c' < 'r'), so "tokenUsage" comes out sorted; a new total must keep this order.
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  // Aggregate initialisation follows member order, so these arguments must stay in the same order
  // as the members above.
  static SortedTokenUsage of(const protocol::TokenUsageAmounts& u) {
    return {u.cache_creation_input_tokens, u.cache_read_input_tokens, u.input_tokens,
            u.output_tokens};
  }

  static constexpr auto fields() {
    using base::json::field;
    using R = SortedTokenUsage;
    return std::tuple{field("cache_creation_input_tokens", &R::cache_creation_input_tokens),
                      field("cache_read_input_tokens", &R::cache_read_input_tokens),
                      field("input_tokens", &R::input_tokens),
                      field("output_tokens", &R::output_tokens)};
  }
};

struct Manifest {
  int64_t version = kManifestVersion;
  std::string workspace_id;
  std::string ostrel_version;
  std::string claude_version;
  // With kOptionalNull the key is still written, as null, when there is no session id.
  std::optional<std::string> session_id;
  std::string conversation;
  std::string cast;
  Tree tree;
  std::string summary;
  // produce() fills these from a std::map, so the file names are inserted in byte order.
  base::json::Value checksums = base::json::Value::object();  // file name -> "sha256:HEX"
  base::json::Value sizes = base::json::Value::object();      // file name -> bytes
  std::string started_at;
  std::string archived_at;
  // Null when `git rev-parse HEAD` fails or prints nothing, as in a repository with no commit yet.
  std::optional<std::string> last_commit;
  std::optional<std::string> last_message;
  SortedTokenUsage token_usage;
  int64_t changed_files = 0;

  static constexpr auto fields() {
    using base::json::field;
    using enum base::json::Presence;
    using R = Manifest;
    // The tuple's order is the key order in "manifest.json".
    return std::tuple{field("version", &R::version),
                      field("workspaceId", &R::workspace_id),
                      field("ostrelVersion", &R::ostrel_version),
                      field("claudeVersion", &R::claude_version),
                      field("sessionId", &R::session_id, kOptionalNull),
                      field("conversation", &R::conversation),
                      field("cast", &R::cast),
                      field("tree", &R::tree),
                      field("summary", &R::summary),
                      field("checksums", &R::checksums),
                      field("sizes", &R::sizes),
                      field("startedAt", &R::started_at),
                      field("archivedAt", &R::archived_at),
                      field("lastCommit", &R::last_commit, kOptionalNull),
                      field("lastMessage", &R::last_message, kOptionalNull),
                      field("tokenUsage", &R::token_usage),
                      field("changedFiles", &R::changed_files)};
  }
};

}  // namespace ostrel::snapshot
