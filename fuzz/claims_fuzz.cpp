// Fuzz target: the fast token-claims reader against the general record
// reader. Both must accept the same texts and read the same claims.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/claims_reader.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fast = ostrel::auth::read_claims(text);
  auto general = base::json::from_json<ostrel::protocol::OstrelTokenClaims>(text, base::json::Extent::kWholeText);
  if (fast.has_value() != general.has_value()) std::abort();
  if (!fast) return 0;
  if (fast->workspace_id != general->workspace_id || fast->project_id != general->project_id ||
      fast->computer_id != general->computer_id || fast->user_id != general->user_id ||
      fast->exp != general->exp) {
    std::abort();
  }
  return 0;
}
