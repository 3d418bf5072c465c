// Reading the screen of `claude`.
#include "claude/screen.h"

#include <vector>

#include "base/strings.h"

namespace ostrel::claude {
namespace {

constexpr std::string_view kRule = "\xe2\x94\x80";  // "─" (U+2500)
constexpr std::string_view kTrustTexts[] = {"trust this folder", "trust the files in this folder"};
constexpr std::string_view kYes = "Yes";

size_t indent(std::string_view line) {
  size_t n = line.find_first_not_of(' ');
  return n == std::string_view::npos ? line.size() : n;
}

bool blank(std::string_view line) { return base::trim_ascii_space(line).empty(); }

bool is_rule(std::string_view line) {
  line = base::trim_ascii_space(line);
  if (line.empty()) return false;
  for (; !line.empty(); line.remove_prefix(kRule.size())) {
    if (!line.starts_with(kRule)) return false;
  }
  return true;
}

bool marked(std::string_view line) { return line.substr(indent(line)).starts_with(kPromptMark); }

// An option's text without the mark and a leading "N. ".
std::string_view option_text(std::string_view line) {
  line = base::trim_ascii_space(line);
  if (line.starts_with(kPromptMark)) line = base::trim_ascii_space(line.substr(kPromptMark.size()));
  size_t digits = line.find_first_not_of("0123456789");
  if (digits != 0 && digits != std::string_view::npos && line.substr(digits).starts_with(". ")) {
    line.remove_prefix(digits + 2);
  }
  return line;
}

}  // namespace

bool mentions_trust(std::string_view text) {
  for (std::string_view t : kTrustTexts) {
    if (text.find(t) != std::string_view::npos) return true;
  }
  return false;
}

Screen read_screen(std::string_view pane) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= pane.size();) {
    size_t nl = pane.find('\n', start);
    if (nl == std::string_view::npos) nl = pane.size();
    lines.push_back(pane.substr(start, nl - start));
    start = nl + 1;
  }
  // The lowest mark is the live one: marks above it are earlier messages
  // echoed in the conversation.
  int at = -1;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0 && at < 0; i--) {
    if (marked(lines[i])) at = i;
  }
  Screen s;
  if (at < 0) return s;
  int above = at - 1;
  while (above >= 0 && blank(lines[above])) above--;
  if (indent(lines[at]) == 0) {
    // At the left edge: the input line when the box's rule is above it, else
    // a message echoed in the conversation (the box then shows something
    // else, such as the "!" of a shell command being typed).
    if (above >= 0 && is_rule(lines[above])) s.state = Screen::State::kPrompt;
    return s;
  }

  s.state = Screen::State::kQuestion;
  s.trust = mentions_trust(pane);
  // The options share the column where the selected one's text starts (the
  // mark is one column wide, then a space); deeper lines continue an option.
  const size_t column = indent(lines[at]) + 2;
  auto part_of_list = [&](int i) {
    return i != at && !blank(lines[i]) && !marked(lines[i]) && indent(lines[i]) >= column;
  };
  int first = at;
  while (first > 0 && part_of_list(first - 1)) first--;
  int last = at;
  while (last + 1 < static_cast<int>(lines.size()) && part_of_list(last + 1)) last++;
  int index = 0;
  for (int i = first; i <= last; i++) {
    if (i != at && indent(lines[i]) != column) continue;
    if (i == at) s.selected = index;
    if (s.yes < 0 && option_text(lines[i]).starts_with(kYes)) s.yes = index;
    index++;
  }
  // The question's first line follows the rule that opens its box, or starts
  // the screen when it has none.
  int top = at;
  while (top >= 0 && !is_rule(lines[top])) top--;
  for (int i = top + 1; i < at; i++) {
    if (!blank(lines[i])) {
      s.question = std::string(base::trim_ascii_space(lines[i]));
      break;
    }
  }
  if (s.question.empty()) s.question = std::string(option_text(lines[at]));
  return s;
}

}  // namespace ostrel::claude
