#include "auth/claims_reader.h"

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace ostrel::auth {

namespace {

using Json = nlohmann::json;

enum Field { kNone = -1, kWorkspace, kProject, kComputer, kUser, kExp };

Field match(std::string_view key) {
  using protocol::OstrelTokenClaims;
  constexpr std::string_view kNames[] = {"workspaceId", "projectId", "computerId", "userId", "exp"};
  for (int i = 0; i < 5; i++) {
    if (base::json::detail::key_equal_fold(kNames[i], key)) return static_cast<Field>(i);
  }
  return kNone;
}

// Fills the claims as the parser goes. Values of unknown keys are skipped
// whatever they hold; a value of the wrong type for a known key stops the
// parse. A null leaves a field as it is.
class ClaimsSax {
 public:
  explicit ClaimsSax(protocol::OstrelTokenClaims& out) : out_(out) {}

  bool null() { return true; }
  bool boolean(bool) { return !top_or_field(); }
  bool number_integer(Json::number_integer_t v) {
    if (depth_ == 0) return false;
    if (!at_field()) return true;
    if (field_ != kExp) return false;
    out_.exp = v;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (depth_ == 0) return false;
    if (!at_field()) return true;
    if (field_ != kExp || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out_.exp = static_cast<int64_t>(v);
    return true;
  }
  bool number_float(Json::number_float_t, const std::string&) { return !top_or_field(); }
  bool string(std::string& v) {
    if (depth_ == 0) return false;
    if (!at_field()) return true;
    switch (field_) {
      case kWorkspace: out_.workspace_id = std::move(v); return true;
      case kProject: out_.project_id = std::move(v); return true;
      case kComputer: out_.computer_id = std::move(v); return true;
      case kUser: out_.user_id = std::move(v); return true;
      default: return false;
    }
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) {
    if (depth_ != 0 && at_field()) return false;
    depth_++;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ == 1) field_ = match(k);
    return true;
  }
  bool end_object() {
    depth_--;
    return true;
  }
  bool start_array(size_t) {
    if (top_or_field()) return false;
    depth_++;
    return true;
  }
  bool end_array() {
    depth_--;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool at_field() const { return depth_ == 1 && field_ != kNone; }
  bool top_or_field() const { return depth_ == 0 || at_field(); }

  protocol::OstrelTokenClaims& out_;
  int depth_ = 0;
  Field field_ = kNone;
};

}  // namespace

std::optional<protocol::OstrelTokenClaims> read_claims(std::string_view json) {
  std::string clean;
  if (!base::utf8_valid(json)) {
    clean = base::utf8_sanitize(json);
    json = clean;
  }
  protocol::OstrelTokenClaims out;
  ClaimsSax sax(out);
  if (!Json::sax_parse(json.begin(), json.end(), &sax, nlohmann::detail::input_format_t::json,
                       /*strict=*/true)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace ostrel::auth
