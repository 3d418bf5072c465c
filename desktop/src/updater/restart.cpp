// Saving how the app was started and starting it again.
#include "updater/restart.h"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ostrel::updater {

Launch save_launch(int argc, char** argv) {
  Launch l;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  l.executable = ec ? std::string(argc > 0 ? argv[0] : "") : exe.string();
  for (int i = 0; i < argc; i++) l.args.emplace_back(argv[i]);
  return l;
}

base::Status reexec(const Launch& launch) {
  std::vector<char*> argv;
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Mark rather than close: the exec may still fail and leave us running.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(launch.executable.c_str(), argv.data());
  return base::fail("restart " + launch.executable + ": " + base::system_text(errno));
}

}  // namespace ostrel::updater
