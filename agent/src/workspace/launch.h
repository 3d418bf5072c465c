// Helpers of the session launch (the Service operations themselves are
// declared in service.h and live in launch.cpp).
#pragma once

#include <string_view>

namespace ostrel::workspace {

// The coding agent's prompt glyph (U+276F): once drawn, it takes input.
inline constexpr std::string_view kPromptGlyph = "\xe2\x9d\xaf";

// Whether the pane shows the coding agent's folder-trust question.
bool is_trust_dialog(std::string_view pane_text);

}  // namespace ostrel::workspace
