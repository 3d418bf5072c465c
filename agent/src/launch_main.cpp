// ostrel-launch FIFO COMMAND [ARG...]: the first program of a session's pane.
// Reads the session's environment from FIFO (see tmux/launcher.h), keeps
// tmux's own keys of the pane, and replaces itself with COMMAND, found on
// the PATH of that environment.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "tmux/launcher.h"

extern char** environ;

namespace {

// The exit status of a launch that did not reach its command, as a shell's
// for a command it could not run.
constexpr int kLaunchFailed = 127;

int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", ostrel::tmux::kLauncherName.data(), message.c_str());
  return kLaunchFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: FIFO COMMAND [ARG...]");
  auto handed = ostrel::tmux::read_handed_environment(argv[1], ostrel::tmux::kLauncherWait);
  if (!handed) return fail(handed.error().message());
  std::vector<std::string> env = ostrel::tmux::launch_environment(*handed, base::environ_list());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // execvp looks the command up on the PATH of environ: the session's.
  environ = envp.data();
  execvp(argv[2], argv + 2);
  return fail(base::errno_error(std::string("run ") + argv[2], errno).message());
}
