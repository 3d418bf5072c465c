// Built as the desktop's web engine is: no RTTI, no sanitizers. Ending the
// last owner while a weak pointer lives takes libstdc++'s out-of-line path,
// which the dynamic linker binds to the program's instrumented copy.
#include <memory>

namespace {
struct Plain {
  int n = 0;
};
}  // namespace

void release_in_library_without_rtti() {
  auto p = std::make_shared<Plain>();
  std::weak_ptr<Plain> w = p;
  p.reset();
}
