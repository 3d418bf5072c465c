// The coding-agent process of a running session: the pane's process, which
// the launcher replaces with `claude` in place. Found once at launch, it lets
// the transcript and the end of the session be followed without running tmux.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::workspace {

struct SessionProcess {
  int pid = 0;
  // When it started (clock ticks after boot), which tells it from a later
  // process under the same id.
  uint64_t start_ticks = 0;
};

// The process `pid` as the system shows it now; nullopt when it is gone or
// has ended (a zombie).
std::optional<SessionProcess> session_process(int pid);
// Whether that very process still runs.
bool still_running(const SessionProcess& process);

// The processes of the sessions launched or found running in this run of the
// agent, per workspace. Safe from any thread.
class SessionProcesses {
 public:
  void set(const std::string& workspace_id, SessionProcess process);
  std::optional<SessionProcess> get(const std::string& workspace_id);
  void forget(const std::string& workspace_id);

 private:
  std::mutex mu_;  // guards processes_
  std::map<std::string, SessionProcess> processes_;
};

}  // namespace ostrel::workspace
