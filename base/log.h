// The agent's log: one line per entry on standard error, prefixed with the
// local date and time "YYYY/MM/DD HH:MM:SS ". Each line is written with a
// single write(2), so lines from different threads never interleave.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace base {

void log_line(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace base
