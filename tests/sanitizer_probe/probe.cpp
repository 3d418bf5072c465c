// Faults on request, so a test can see where a sanitized program's reports go
// and that a library's report we suppress stays suppressed.
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

void release_in_library_without_rtti();

namespace {

struct Counted {
  virtual ~Counted() = default;
  int n = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  if (what == "undefined") {
    volatile int top = INT_MAX;
    int past = top + argc;  // signed overflow
    return past == 0;
  }
  if (what == "address") {
    auto* two = new int[2]{1, 2};
    volatile int at = 2;
    int past = two[at];  // heap overflow
    delete[] two;
    return past;
  }
  if (what == "shared-release") {
    // This program's own shared_ptr use makes it define (and export) the
    // control block's members that the library then calls.
    auto mine = std::make_shared<Counted>();
    std::weak_ptr<Counted> seen = mine;
    mine.reset();
    release_in_library_without_rtti();
    std::puts("released");
    return 0;
  }
  std::fprintf(stderr, "usage: sanitizer_probe undefined|address|shared-release\n");
  return 2;
}
