// Fuzz target: request targets as the frame reads them (path segments and
// query). No input may crash the reader; a target that parses is kept as sent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  ostrel::server::Request req;
  if (ostrel::server::parse_target(target, req) && req.target != target) std::abort();
  return 0;
}
