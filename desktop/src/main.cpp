// ostrel-desktop: the desktop app.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/app_folder.h"
#include "shell/app.h"
#include "lib/single_instance.h"
#include "updater/restart.h"

int main(int argc, char** argv) {
  // Before an update can move the running files.
  ostrel::lib::app_folder();
  ostrel::updater::Launch launch = ostrel::updater::save_launch(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);

  // A later launch hands its arguments to the running app and ends here,
  // before any set-up.
  auto folder = ostrel::lib::instance_folder();
  auto guard = folder ? ostrel::lib::claim_instance(*folder, args)
                      : base::Result<std::unique_ptr<ostrel::lib::InstanceGuard>>(std::unexpected(folder.error()));
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().message().c_str());
    return 1;
  }
  if (!*guard) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(ostrel::lib::kHandedOverNotice.size()),
                 ostrel::lib::kHandedOverNotice.data());
    return 0;
  }

  ostrel::lib::RunExit ended = ostrel::lib::run(std::move(*guard), std::move(args));
  if (!ended.restart) return ended.status;
  // Returns only when the new start failed.
  if (auto started = ostrel::updater::reexec(launch); !started) {
    std::fprintf(stderr, "restart Lumaris: %s\n", started.error().message().c_str());
  }
  return 1;
}
