// Where transcripts lie and counting their user turns; free of service state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::workspace {

// The project folder's name for a path: every UTF-16 unit that is not an
// ASCII letter or digit becomes "-"; past 200 units the name is cut to 200
// and followed by "-" and a base-36 hash of the whole path.
std::string claude_slug(std::string_view path);
// home/.claude/projects/ + claude_slug(folder with symbolic links resolved,
// or as given when that fails).
std::string claude_project_dir(const std::string& home, const std::string& folder);
// Lines of the file that are JSON objects whose "type" is "user" (0 when the
// file cannot be read).
int64_t file_user_turns(const std::string& path);
// file_user_turns summed over the folder's ".jsonl" files (0 when it cannot
// be listed).
int64_t user_turn_count(const std::string& folder);

}  // namespace ostrel::workspace
