// Reading the app's folder once.
#include "lib/app_folder.h"

namespace ostrel::lib {

const std::filesystem::path& app_folder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
  }();
  return folder;
}

}  // namespace ostrel::lib
