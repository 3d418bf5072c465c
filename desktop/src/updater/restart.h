// Starting the app again after an update: the executable's path and the
// arguments are saved at start, before an install can move the running
// files, and re-executed once the app's exit path has run.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::updater {

struct Launch {
  std::string executable;         // absolute path of the running program at start
  std::vector<std::string> args;  // argv, program name first
};

// Call early in main.
Launch save_launch(int argc, char** argv);

// Replaces this process with `launch` (descriptors other than 0-2 closed
// first, so nothing held open here, such as the single-instance lock, passes
// to the new process). Returns only on failure.
base::Status reexec(const Launch& launch);

}  // namespace ostrel::updater
