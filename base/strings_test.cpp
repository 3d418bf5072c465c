// Tests of the small text helpers.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(StringsTest, Trim) {
  struct Case {
    std::string in, ascii, unicode;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      // No-break space and ideographic space: Unicode white space only.
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},
      // An invalid byte at an end is text, not space.
      {" \xFF ", "\xFF", "\xFF"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii) << c.in;
    EXPECT_EQ(trim_space(c.in), c.unicode) << c.in;
  }
}

}  // namespace
}  // namespace base
