// Fuzz target: the query reader. Whatever it reads, writing those pairs back
// fully escaped and reading them again gives the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http.h"

namespace {

std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> pairs;
  ostrel::server::parse_query(query, pairs);
  std::string again;
  for (const auto& [k, v] : pairs) {
    if (!again.empty()) again += '&';
    again += escape(k) + "=" + escape(v);
  }
  std::vector<std::pair<std::string, std::string>> reread;
  ostrel::server::parse_query(again, reread);
  // A pair with an empty name and value reads back as such only when written.
  if (reread != pairs) std::abort();
  return 0;
}
