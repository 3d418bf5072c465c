// The tmux pane behind recordings: pipe-pane arming, the pane size, and their text helpers.
#include "cast/pane.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace ostrel::cast {

namespace {

// display-message -p prints this as one line such as "80 24", which parse_pane_size splits back
// into columns and rows.
constexpr const char* kSizeFormat = "#{pane_width} #{pane_height}";

// One decimal integer: an optional sign, then digits.
base::Result<int> parse_int(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  std::string_view digits = s;
  // Only one sign is stripped, so "+5" reads 5 and "-5" reads -5, while "--5" fails the digit
  // check.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::fail(fmt::format("parsing {}: invalid syntax", base::quote(s)));
  }
  int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Stopping once past 2^40 keeps v from overflowing int64_t on long digit strings; a value that
    // large is already outside int and is refused below.
    if (v > int64_t{1} << 40) break;
  }
  if (negative) v = -v;
  // "-2147483648" passes: v is 2147483648 before the sign and exactly the int minimum after it.
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) {
    return base::fail(fmt::format("parsing {}: value out of range", base::quote(s)));
  }
  return static_cast<int>(v);
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string pipe_command(std::string_view fifo_path) {
  std::string quoted;
  for (char c : fifo_path) {
    // Each quote ends the quoted text, adds an escaped quote and starts quoting again, so a'b
    // becomes a'\''b inside the outer quotes.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return tmux::escape_format("cat >> '" + quoted + "'");
}

base::Result<std::pair<int, int>> parse_pane_size(std::string_view output) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  // Fields are runs of non-space characters, so a trailing newline and extra blanks are ignored;
  // anything but exactly two fields is refused.
  while (i < output.size()) {
    while (i < output.size() && is_space(output[i])) i++;
    size_t start = i;
    while (i < output.size() && !is_space(output[i])) i++;
    if (i > start) fields.push_back(output.substr(start, i - start));
  }
  if (fields.size() != 2) {
    return base::fail(fmt::format("unexpected pane size output {}", base::quote(output)));
  }
  auto width = parse_int(fields[0]);
  if (!width) return std::unexpected(width.error());
  auto height = parse_int(fields[1]);
  if (!height) return std::unexpected(height.error());
  return std::pair{*width, *height};
}

tmux::Prepared TmuxPane::command(const base::ContextPtr& ctx,
                                 const std::vector<std::string>& words) const {
  return tmux::command(ctx, settings_, words);
}

base::Status TmuxPane::arm(const base::ContextPtr& ctx, const std::string& fifo_path) {
  // -O connects what the pane prints to the command's standard input, which cat appends to the
  // fifo.
  auto p = command(ctx, {"pipe-pane", "-O", "-t", tmux::pane_target(session_),
                         pipe_command(fifo_path)});
  p.cmd.combine_output = true;
  auto r = p.run();
  if (!r.ok()) return base::fail(fmt::format("tmux pipe-pane arm: {}: {}", *r.error, r.out));
  return {};
}

base::Status TmuxPane::disarm(const base::ContextPtr& ctx) {
  // pipe-pane given no command closes the pane's current pipe.
  auto p = command(ctx, {"pipe-pane", "-t", tmux::pane_target(session_)});
  p.cmd.combine_output = true;
  auto r = p.run();
  if (!r.ok()) return base::fail(fmt::format("tmux pipe-pane disarm: {}: {}", *r.error, r.out));
  return {};
}

base::Result<std::pair<int, int>> TmuxPane::size(const base::ContextPtr& ctx) {
  auto p = command(ctx, {"display-message", "-p", "-t", tmux::pane_target(session_), kSizeFormat});
  auto r = p.run();
  if (!r.ok()) return base::fail(*r.error);
  return parse_pane_size(r.out);
}

}  // namespace ostrel::cast
