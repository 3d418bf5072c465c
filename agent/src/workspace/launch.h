// Helpers of the session launch (the Service operations themselves are
// declared in service.h and live in launch.cpp).
#pragma once

#include <string_view>

#include "base/error.h"

namespace ostrel::workspace {

// The coding agent's prompt glyph (U+276F): once drawn, it takes input.
inline constexpr std::string_view kPromptGlyph = "\xe2\x9d\xaf";

// Whether the pane shows the coding agent's folder-trust question.
bool is_trust_dialog(std::string_view pane_text);

// What a start or resume answers when the workspace was stopped while it
// waited for the coding agent to be ready (compare with is()).
const base::Error& stopped_while_starting_error();

}  // namespace ostrel::workspace
