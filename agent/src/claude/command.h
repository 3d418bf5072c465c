// The command lines, environment additions and system-prompt addition of the
// coding-agent program `claude`. Every word of a command list is one argument
// of the program; nothing here is ever joined into a shell line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "claude/permission_mode.h"

namespace ostrel::claude {

inline constexpr std::string_view kProgram = "claude";
inline constexpr std::string_view kAppendSystemPromptFlag = "--append-system-prompt";

// "claude" "--permission-mode" MODE, then the orientation pair.
std::vector<std::string> command(const PermissionMode& mode, const std::string& orientation);
// "claude" "--continue" "--permission-mode" MODE, then the orientation pair:
// continues the latest conversation of the working folder.
std::vector<std::string> continue_command(const PermissionMode& mode,
                                          const std::string& orientation);
// "claude" "--resume" ID "--permission-mode" MODE, then the orientation pair:
// continues the conversation ID, whose transcript exists.
std::vector<std::string> resume_command(const std::string& conversation_id,
                                        const PermissionMode& mode, const std::string& orientation);
// "claude" "--session-id" ID "--permission-mode" MODE, then the orientation
// pair: starts a new conversation under the fixed id ID.
std::vector<std::string> session_command(const std::string& conversation_id,
                                         const PermissionMode& mode,
                                         const std::string& orientation);

// `words` followed by "--append-system-prompt" and `orientation`, or `words`
// unchanged when the orientation is empty.
std::vector<std::string> with_orientation(std::vector<std::string> words,
                                          const std::string& orientation);

// A copy of `env` followed by the switches that keep the program from calling
// home and updating itself, and, when `token` is not empty, the sign-in token
// (a later entry overrides an earlier one with the same key).
std::vector<std::string> session_env(const std::vector<std::string>& env, const std::string& token);

// The system-prompt addition for a session working in `dir` (may be empty)
// whose target branch is `base_branch` (empty: no sentence about it).
std::string orientation(const std::string& dir, const std::string& base_branch);

}  // namespace ostrel::claude
