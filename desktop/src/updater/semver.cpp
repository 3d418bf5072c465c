// Parsing semantic versions and ordering them by precedence.
#include "updater/semver.h"

#include <charconv>

namespace ostrel::updater {
namespace {

// Non-empty and ASCII digits only; this is the test that tells numeric pre-release identifiers
// from alphanumeric ones.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Allows ASCII letters, digits and hyphen, and must be non-empty, so "a_b" fails and so does the
// empty part between the dots of "a..b".
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<uint64_t> parse_number(std::string_view s) {
  // A leading zero is refused, so "01" gives nullopt, while "0" alone is allowed.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports result_out_of_range for values above the uint64_t maximum, so such a number
  // is refused rather than wrapped.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one element: "" gives {""} and "a." gives {"a", ""}, so empty parts reach
// the identifier checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

int compare_identifiers(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // With no leading zeros, the longer digit string is the larger number: "11" against "2" has
    // size 2 > 1 and gives 1.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b);
  }
  // A numeric identifier ranks below an alphanumeric one.
  if (an != bn) return an ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // Build metadata is split off first, so a hyphen inside it, as in "1.0.0+exp-sha", is not taken
  // as the start of a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // A numeric pre-release identifier with a leading zero, such as "01", fails parse_number and
      // rejects the whole version.
      if (!is_identifier(id) || (is_digits(id) && !parse_number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto nums = split(text, '.');
  if (nums.size() != 3) return std::nullopt;
  auto major = parse_number(nums[0]), minor = parse_number(nums[1]), patch = parse_number(nums[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_precedence(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // An empty list means a release, and a release ranks above any pre-release of the same numbers.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); i++) {
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // When one list is a prefix of the other, the longer one ranks higher: "alpha" is below
  // "alpha.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace ostrel::updater
