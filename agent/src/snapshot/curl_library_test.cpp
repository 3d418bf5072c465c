// Loading libcurl by a name that cannot serve: the failure is a value, never a crash.
#include "snapshot/curl_library.h"

#include <gtest/gtest.h>

namespace ostrel::snapshot {
namespace {

TEST(CurlLibrary, NameThatCannotBeLoadedGivesTheLoaderError) {
  struct Case {
    const char* name;
    std::string reason;  // part of the dynamic loader's text
  };
  for (const Case& c : {
           Case{"libcurl-missing.so.4", "libcurl-missing.so.4: cannot open shared object file"},
           // Present and loadable, but without the functions.
           Case{"libc.so.6", "undefined symbol: curl_"},
       }) {
    auto lib = load_curl_library(c.name);
    ASSERT_FALSE(lib) << c.name;
    const std::string& text = lib.error().message();
    EXPECT_TRUE(text.starts_with("load libcurl: ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ostrel::snapshot
