// The fast claims reader: one pass over the token payload's bytes.
#include "auth/claims_reader.h"

#include <array>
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
  // The names differ from each other however case is folded, so an exact
  // match is the match the folding loop below would find.
  for (int i = 0; i < 5; i++) {
    if (kNames[i] == key) return static_cast<Field>(i);
  }
  for (int i = 0; i < 5; i++) {
    if (base::equal_fold_ascii(kNames[i], key)) return static_cast<Field>(i);
  }
  return kNone;
}

// A key that names a field already named (exactly or in another case): the
// general reader keeps one entry per exact key, the last value at the place of
// the first, which a reader that goes from left to right does not reproduce.
// Tokens as minted never repeat a key, so such a text goes to that reader.
class RepeatedFields {
 public:
  // True when `f` was seen before.
  bool repeat(Field f) {
    if (f == kNone) return false;
    unsigned bit = 1u << f;
    bool seen = (seen_ & bit) != 0;
    seen_ |= bit;
    return seen;
  }

 private:
  unsigned seen_ = 0;
};

// Fills the claims as the parser goes. Values of unknown keys are skipped
// whatever they hold; a value of the wrong type for a known key refuses the
// claims (wrong_type()). A null leaves a field as it is. A repeated field
// stops the parse (repeated() tells).
class ClaimsSax {
 public:
  explicit ClaimsSax(protocol::OstrelTokenClaims& out) : out_(out) {}

  bool null() { return true; }
  bool boolean(bool) { return depth_ != 0 && (!at_field() || wrong()); }
  bool number_integer(Json::number_integer_t v) {
    if (depth_ == 0) return false;
    if (!at_field()) return true;
    if (field_ != kExp) return wrong();
    out_.exp = v;
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (depth_ == 0) return false;
    if (!at_field()) return true;
    if (field_ != kExp || v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return wrong();
    out_.exp = static_cast<int64_t>(v);
    return true;
  }
  bool number_float(Json::number_float_t, const std::string&) {
    return depth_ != 0 && (!at_field() || wrong());
  }
  bool string(std::string& v) {
    if (depth_ == 0) return false;
    if (!at_field()) return true;
    switch (field_) {
      case kWorkspace: out_.workspace_id = std::move(v); return true;
      case kProject: out_.project_id = std::move(v); return true;
      case kComputer: out_.computer_id = std::move(v); return true;
      case kUser: out_.user_id = std::move(v); return true;
      default: return wrong();
    }
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) {
    if (at_field()) wrong();
    depth_++;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    field_ = match(k);
    if (fields_.repeat(field_)) {
      repeated_ = true;
      return false;
    }
    return true;
  }
  bool end_object() {
    depth_--;
    return true;
  }
  bool start_array(size_t) {
    if (depth_ == 0) return false;
    if (at_field()) wrong();
    depth_++;
    return true;
  }
  bool end_array() {
    depth_--;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool repeated() const { return repeated_; }
  // A field held a value of the wrong type (final only without a repeat).
  bool wrong_type() const { return wrong_type_; }

 private:
  bool at_field() const { return depth_ == 1 && field_ != kNone; }
  // The parse goes on: a later repeat of the field may replace the value.
  bool wrong() {
    wrong_type_ = true;
    return true;
  }

  protocol::OstrelTokenClaims& out_;
  int depth_ = 0;
  Field field_ = kNone;
  RepeatedFields fields_;
  bool repeated_ = false;
  bool wrong_type_ = false;
};

// Tokens as minted are one flat object of ASCII strings without escapes and
// of small unsigned integers. Such a text is read here without the general
// lexer; on anything else (escapes, other value kinds, a type that does not
// fit its field, trailing text) this gives up and the general reader decides,
// so the result never differs from it.
class SimpleReader {
 public:
  explicit SimpleReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(protocol::OstrelTokenClaims& out) {
    RepeatedFields fields;
    skip_ws();
    if (!eat('{')) return false;
    skip_ws();
    if (eat('}')) return at_end();
    while (true) {
      std::string_view key;
      if (!string(key)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      Field f = match(key);
      if (fields.repeat(f) || p_ == end_) return false;
      if (*p_ == '"') {
        std::string_view v;
        if (!string(v)) return false;
        switch (f) {
          case kWorkspace: out.workspace_id.assign(v); break;
          case kProject: out.project_id.assign(v); break;
          case kComputer: out.computer_id.assign(v); break;
          case kUser: out.user_id.assign(v); break;
          case kExp: return false;
          case kNone: break;
        }
      } else {
        int64_t v = 0;
        if (!integer(v)) return false;
        if (f == kExp) {
          out.exp = v;
        } else if (f != kNone) {
          return false;
        }
      }
      skip_ws();
      if (eat('}')) return at_end();
      if (!eat(',')) return false;
      skip_ws();
    }
  }

 private:
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    p_++;
    return true;
  }
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
  }
  bool at_end() {
    skip_ws();
    return p_ == end_;
  }
  // The writer's plain bytes only: no escape, no control character, no UTF-8
  // to check.
  bool string(std::string_view& out) {
    if (!eat('"')) return false;
    const char* start = p_;
    while (p_ != end_ && base::json::kPlainBytes[static_cast<unsigned char>(*p_)]) p_++;
    if (p_ != end_ && *p_ != '"') return false;
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    p_++;
    return true;
  }
  // Up to 18 digits, no sign, no leading zero: always fits in int64_t. The
  // count is checked before a digit is added, so `v` never overflows.
  bool integer(int64_t& out) {
    const char* start = p_;
    int64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - start == 18) return false;
      v = v * 10 + (*p_ - '0');
      p_++;
    }
    size_t n = static_cast<size_t>(p_ - start);
    if (n == 0 || (n > 1 && *start == '0')) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = v;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<protocol::OstrelTokenClaims> read_claims(std::string_view json) {
  {
    protocol::OstrelTokenClaims out;
    if (SimpleReader(json).read(out)) return out;
  }
  // What the record reader parses: replaced invalid UTF-8 and lone
  // surrogates make a key or value read there that the parser alone refuses.
  auto clean = base::json::readable_text(json);
  if (!clean) return std::nullopt;
  json = *clean;
  protocol::OstrelTokenClaims out;
  ClaimsSax sax(out);
  if (!Json::sax_parse(json.begin(), json.end(), &sax, nlohmann::detail::input_format_t::json,
                       /*strict=*/true)) {
    if (!sax.repeated()) return std::nullopt;
    auto general = base::json::from_json<protocol::OstrelTokenClaims>(json, base::json::Extent::kWholeText);
    if (!general) return std::nullopt;
    return std::move(*general);
  }
  if (sax.wrong_type()) return std::nullopt;
  return out;
}

}  // namespace ostrel::auth
