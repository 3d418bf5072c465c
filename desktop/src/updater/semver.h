// Semantic versions (2.0.0) and their precedence, for comparing a release
// with the running version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::updater {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string build;             // build metadata; no part of precedence
};

// Strict: "MAJOR.MINOR.PATCH[-PRE][+BUILD]", no leading zeros in numbers, no
// "v" in front.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as a has lower, equal or higher precedence than
// b: numbers first; a pre-release ranks below its release; pre-release
// identifiers compare numerically when both are numbers, numbers below words.
int compare_precedence(const Version& a, const Version& b);

}  // namespace ostrel::updater
