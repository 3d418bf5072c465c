// update-probe PACKAGE: the app's side of an update answered "Later". Run
// from a copy in an install folder, it fixes its folder at start as the app
// does, installs PACKAGE (already verified) over that folder, and prints the
// agent the next agent start would run ("agent PATH") or why none
// ("no agent: TEXT").
//
// update-probe PACKAGE FOLDER: installs PACKAGE over FOLDER instead and prints
// "installed".
//
// A failed install prints "error: TEXT" and ends with status 1.
#include <cstdio>
#include <filesystem>

#include "lib/app_folder.h"
#include "local_ostrel/supervisor.h"
#include "updater/package.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::filesystem::path folder = argc == 3 ? std::filesystem::path(argv[2]) : ostrel::lib::app_folder();
  {
    auto staging = ostrel::updater::StagingDir::make(folder);
    if (!staging) {
      std::printf("error: %s\n", staging.error().message().c_str());
      return 1;
    }
    if (auto ok = ostrel::updater::install_archive(argv[1], folder, *staging); !ok) {
      std::printf("error: %s\n", ok.error().message().c_str());
      return 1;
    }
  }  // the old tree, where this program may have been started from, is gone now
  if (argc == 3) {
    std::printf("installed\n");
    return 0;
  }
  auto agent = ostrel::local_ostrel::agent_binary();
  if (agent) {
    std::printf("agent %s\n", agent->c_str());
  } else {
    std::printf("no agent: %s\n", agent.error().c_str());
  }
  return 0;
}
