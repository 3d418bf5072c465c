// What the change list and the diff route share with their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/protocol.h"

namespace ostrel::workspace {

inline constexpr size_t kMaxChangedFiles = 500;
inline constexpr size_t kMaxDiffBytes = 200000;
inline constexpr std::string_view kUntrackedDiffText = "This untracked file has no Git diff yet.";
inline constexpr std::string_view kDiffTruncatedNote = "\n\n\u2026 diff truncated by Ostrel \u2026";

// The two refusals of file_diff that the route answers as 400 and 404.
const base::Error& invalid_path_error();       // "invalid changed file path"
const base::Error& not_in_change_set_error();  // "file is not part of this workspace change set"

// Records from `git status --porcelain=v1 -z` output, in git's order, at most
// kMaxChangedFiles; the source entry of a rename or copy is skipped.
std::vector<protocol::ChangedFile> parse_changed_files(std::string_view output);
// False for paths that could leave the worktree or be read by git as magic.
bool safe_relative_path(std::string_view path);
// `text` when it fits in `limit` bytes, else its longest valid UTF-8 prefix of
// at most `limit` bytes followed by kDiffTruncatedNote.
std::string limit_text(std::string_view text, size_t limit);

}  // namespace ostrel::workspace
