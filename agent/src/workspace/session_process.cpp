// Session processes: read from /proc, kept per workspace.
#include "workspace/session_process.h"

#include <charconv>
#include <string_view>

#include "workspace/files.h"

namespace ostrel::workspace {

namespace {

// After the command name's closing parenthesis: the state is the first
// field, the start time the twentieth (fields 3 and 22 of the stat line).
constexpr int kStartTimeField = 20;

}  // namespace

std::optional<SessionProcess> session_process(int pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  std::string_view rest(*stat);
  // The command name may hold blanks and parentheses: the last ")" ends it.
  size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  for (int field = 1; field <= kStartTimeField; field++) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 1 && (value == "Z" || value == "X")) return std::nullopt;
    if (field == kStartTimeField) {
      SessionProcess p{.pid = pid};
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), p.start_ticks);
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
      return p;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

bool still_running(const SessionProcess& process) {
  auto now = session_process(process.pid);
  return now && now->start_ticks == process.start_ticks;
}

void SessionProcesses::set(const std::string& workspace_id, SessionProcess process) {
  std::lock_guard lock(mu_);
  processes_[workspace_id] = process;
}

std::optional<SessionProcess> SessionProcesses::get(const std::string& workspace_id) {
  std::lock_guard lock(mu_);
  auto it = processes_.find(workspace_id);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}

void SessionProcesses::forget(const std::string& workspace_id) {
  std::lock_guard lock(mu_);
  processes_.erase(workspace_id);
}

}  // namespace ostrel::workspace
