// What the benchmarks that drive a real agent share: the agent's tmux server
// on a private socket, where the agent looks for a workspace's transcript,
// and the timing and process figures their reports use.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "workspace/service.h"

namespace benchfixture {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The value below which `p` percent of `v` lie (nearest rank); 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The resident size of process `pid` in kB; -1 when it cannot be read.
inline long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// CPU time (user and system) process `pid` has used so far, in microseconds.
inline double cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The host's load averages as /proc/loadavg gives them ("1.20 0.80 0.65"),
// to print beside a figure measured on a shared machine.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The tmux server of the agent under test: its private socket name, run
// without a configuration file, with the environment the agent was given.
class PrivateTmux {
 public:
  PrivateTmux(std::string socket, std::vector<std::string> env)
      : socket_(std::move(socket)), env_(std::move(env)) {}

  const std::string& socket() const { return socket_; }
  const std::vector<std::string>& env() const { return env_; }

  // `tmux WORDS...` on the private server; true when it exited 0.
  bool run(const std::vector<std::string>& words) const {
    base::Command cmd;
    cmd.argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
    cmd.env = env_;
    cmd.combine_output = true;
    return base::run(base::Context::background(), cmd).ok();
  }

 private:
  std::string socket_;
  std::vector<std::string> env_;
};

// A file of `megabytes` MB of 151-character lines for `cat` to print in a pane.
inline void write_print_file(const std::filesystem::path& file, size_t megabytes) {
  std::ofstream out(file, std::ios::binary);
  std::string line;
  for (int i = 0; i < 150; i++) line += static_cast<char>('a' + (i * 7) % 26);
  line += '\n';
  for (size_t written = 0; written < megabytes << 20; written += line.size()) out << line;
}

// The transcript file the agent on `root` and `home` reads for
// `workspace_id`; its folder is created, the file is not.
inline std::filesystem::path transcript_path(const std::string& root, const std::string& home,
                                             const std::string& workspace_id) {
  ostrel::workspace::ServiceOptions options;
  options.home = home;
  options.environment = std::vector<std::string>{};
  ostrel::workspace::Service service(root, options);
  std::filesystem::path dir = service.claude_conv_dir(workspace_id);
  std::filesystem::create_directories(dir);
  return dir / "bench.jsonl";
}

}  // namespace benchfixture
