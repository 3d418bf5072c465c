// Small text helpers of the module.
#pragma once

#include <string_view>

namespace ostrel::local_ostrel {

// Removes Unicode white space from both ends (invalid bytes count as text).
std::string_view trim_space(std::string_view s);

}  // namespace ostrel::local_ostrel
