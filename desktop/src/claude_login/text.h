// Reading the sign-in tool's terminal output: decoding, cleaning, and finding
// the sign-in address and the token in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::claude_login {

// Decodes one chunk as UTF-8 on its own: each maximal invalid sequence becomes
// one U+FFFD, so a character cut by a read boundary shows as replacement
// characters on both sides of the cut.
std::string decode_lossy(std::string_view bytes);

// The text without terminal escape sequences and C0 control characters other
// than tab, line feed and carriage return.
std::string strip_ansi(std::string_view text);

// The first sign-in address in `text`, or nullopt.
std::optional<std::string> find_authorize_url(std::string_view text);
// The first token (prefix and at least 20 more characters) in `text`.
std::optional<std::string> find_token(std::string_view text);

// Every token-like run (prefix and at least 10 more characters) replaced by
// "<redacted token>": for error details.
std::string redact_tokens(std::string_view text);
// The same, replaced by "<REDACTED token, N chars>" with N the length of the
// whole match in bytes: for the debug text.
std::string redact_tokens_counted(std::string_view text);

}  // namespace ostrel::claude_login
