// Cleaning and searching the sign-in tool's output.
#include "claude_login/text.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/utf8.h"

namespace ostrel::claude_login {
namespace {

// Fixed by what the tool prints: its sign-in site and its token prefix.
constexpr std::string_view kAuthorizeUrlPattern =
    R"((https://claude\.ai/[A-Za-z0-9._~:/?#\[\]@!$&'()*+,;=%-]+))";
constexpr std::string_view kTokenPattern = R"((sk-ant-oat01-[A-Za-z0-9_-]{20,}))";
constexpr std::string_view kMaskPattern = R"((sk-ant-oat01-[A-Za-z0-9_-]{10,}))";

// Applied in this order, each to the result of the one before: operating
// system commands, control sequences, then charset designations, keypad
// switches and the remaining C0 controls (an ESC left by the first two).
constexpr std::string_view kStripPatterns[] = {
    R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))",
    R"(\x1b\[[0-9;?]*[ -/]*[@-~])",
    R"(\x1b[()][A-Za-z0-9]|\x1b[=>]|[\x00-\x08\x0b\x0c\x0e-\x1f])",
};

// The patterns are compiled at every call: the tool's output is short and a
// sign-in runs rarely, so caching buys nothing worth its shared state.
std::optional<std::string> first_match(std::string_view text, std::string_view pattern) {
  RE2 re(pattern);
  std::string match;
  if (!RE2::PartialMatch(text, re, &match)) return std::nullopt;
  return match;
}

template <class Replacement>
std::string replace_matches(std::string_view text, std::string_view pattern, Replacement make) {
  RE2 re(pattern);
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += make(m.size());
    pos = start + m.size();  // matches are never empty
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Length of the maximal subpart of an ill-formed sequence at the start of s
// (Unicode's recommended practice for U+FFFD substitution); at least 1.
size_t invalid_prefix(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 1;
  }
  size_t n = 1;
  while (n < need && n < s.size()) {
    auto b = static_cast<unsigned char>(s[n]);
    bool ok = n == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
    if (!ok) break;
    n++;
  }
  return n;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto [cp, len] = base::utf8_decode(bytes.substr(i));
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix(bytes.substr(i));
    }
  }
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out(text);
  for (auto pattern : kStripPatterns) {
    RE2 re(pattern);
    RE2::GlobalReplace(&out, re, "");
  }
  return out;
}

std::optional<std::string> find_authorize_url(std::string_view text) {
  return first_match(text, kAuthorizeUrlPattern);
}

std::optional<std::string> find_token(std::string_view text) {
  return first_match(text, kTokenPattern);
}

std::string redact_tokens(std::string_view text) {
  return replace_matches(text, kMaskPattern, [](size_t) { return std::string("<redacted token>"); });
}

std::string redact_tokens_counted(std::string_view text) {
  return replace_matches(text, kMaskPattern,
                         [](size_t n) { return fmt::format("<REDACTED token, {} chars>", n); });
}

}  // namespace ostrel::claude_login
