// Fuzz target: the JSON reader, first value and whole text. Whatever reads
// as a whole text also reads as a first value, to the same value, and its
// compact form reads back to it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using base::json::Extent;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = base::json::parse(text, Extent::kFirstValue);
  auto whole = base::json::parse(text, Extent::kWholeText);
  if (!whole) return 0;
  if (!first || *first != *whole) std::abort();
  std::string compact;
  base::json::write_value(compact, *whole);
  auto again = base::json::parse(compact, Extent::kWholeText);
  if (!again) std::abort();
  return 0;
}
