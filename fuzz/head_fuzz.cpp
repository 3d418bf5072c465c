// Fuzz target: a request head read as a connection reads it (limits, target,
// header fields). No input may crash or throw out of the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ostrel::server::Request req;
  auto r = ostrel::server::read_request_head(bytes, req);
  if (r == ostrel::server::HeadRead::kComplete && req.method.empty()) std::abort();
  return 0;
}
