// Tests of the URL scheme and redirect hand-over to the page.
#include "lib/callbacks.h"

#include <gtest/gtest.h>

#include "tests/desktop_support/fake_app.h"

namespace ostrel::lib {
namespace {

using testing::FakeApp;
using Log = std::vector<std::string>;

// The site the tests pass in; deliveries navigate to this site's "/auth/callback?" followed by the
// query.
constexpr const char* kSite = "https://app.example.test";

// The window log expected from one delivery: the navigation to `url`, then the three steps of
// show_main in order.
Log delivered(const std::string& url) {
  return {"navigate " + url, "show", "unminimize", "focus"};
}

// The query is never re-encoded. For example, "%20" stays "%20" and "a=1?b=/c" keeps its second
// "?" and its "/".
TEST(CallbackUrl, KeepsTheQueryByteForByteAndAlwaysHasTheQuestionMark) {
  EXPECT_EQ(callback_url(kSite, "code=a%20b&state=x%2Fy"),
            "https://app.example.test/auth/callback?code=a%20b&state=x%2Fy");
  // An empty query still ends in "?", so the callback URL never depends on whether a query was
  // given.
  EXPECT_EQ(callback_url(kSite, ""), "https://app.example.test/auth/callback?");
  EXPECT_EQ(callback_url("http://localhost:3000", "a=1?b=/c"), "http://localhost:3000/auth/callback?a=1?b=/c");
}

TEST(OpenedUrls, DeliversEachOstrelUrlInOrderAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    Log want;
  };
  // Every delivery in these cases starts with this prefix. A URL with no query or an empty one
  // delivers exactly `cb`.
  const std::string cb = std::string(kSite) + "/auth/callback?";
  Case cases[] = {
      {"any host and path, two parameters",
       {"ostrel://signin/done/x?code=A%2Bb&state=s1"},
       delivered(cb + "code=A%2Bb&state=s1")},
      {"no query", {"ostrel://signin"}, delivered(cb)},
      {"empty query", {"ostrel://signin?"}, delivered(cb)},
      {"no authority", {"ostrel:done?x=1"}, delivered(cb + "x=1")},
      {"fragment ignored", {"ostrel://a/b?x=1#frag"}, delivered(cb + "x=1")},
      {"scheme case as the parser normalises it", {"OSTREL://a?x=1"}, delivered(cb + "x=1")},
      {"other schemes skipped, two deliveries in order",
       {"https://elsewhere.test/?x=0", "ostrel://a?first=1", "mailto:a@b.test", "ostrel://b?second=2"},
       [&] {
         // Two scheme URLs among skipped ones give two full deliveries, each a navigate followed
         // by show, unminimize and focus, in the order they were opened.
         Log l = delivered(cb + "first=1");
         Log second = delivered(cb + "second=2");
         l.insert(l.end(), second.begin(), second.end());
         return l;
       }()},
      {"raw characters browsers leave and UTF-8, byte for byte",
       {"ostrel://cb?state=a|b&f[s]=open&x={1}&p=100%&c=^&name=\xC3\xA9"},
       delivered(cb + "state=a|b&f[s]=open&x={1}&p=100%&c=^&name=\xC3\xA9")},
      {"a query after a raw bracket path", {"ostrel://cb/a[1]^?x=1#y#z"}, delivered(cb + "x=1")},
      {"one entry that is not a URL drops the whole delivery", {"ostrel://a?x=1", "not a url"}, {}},
      {"control characters are no URL", {"ostrel://a?x=1\n2"}, {}},
      {"a relative reference is not a URL", {"/auth?x=1"}, {}},
      {"nothing opened", {}, {}},
  };
  // A fresh FakeApp for each case, so one case's window log never carries into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    handle_opened_urls(app, kSite, c.urls);
    EXPECT_EQ(app.window.log, c.want);
    // Handling opened URLs records only on the window; the app's own log must stay empty.
    EXPECT_TRUE(app.log.empty());
  }
}

TEST(DeliverCallback, ShowsTheWindowEvenWhenTheUrlDoesNotParseOrAStepFails) {
  FakeApp unparsable;
  // Passing "no scheme here" as the site makes callback_url's text not a URL, so navigation is
  // skipped but the window is still shown.
  deliver_callback(unparsable, "no scheme here", "x=1");
  EXPECT_EQ(unparsable.window.log, (Log{"show", "unminimize", "focus"}));

  FakeApp failing;
  // Three of the four steps fail, yet all four appear in the log, because each step is tried
  // regardless of the one before.
  failing.window.failing = {"navigate", "show", "unminimize"};
  deliver_callback(failing, kSite, "x=1");
  EXPECT_EQ(failing.window.log, delivered(std::string(kSite) + "/auth/callback?x=1"));

  FakeApp windowless;
  // Without a window, neither a delivery nor show_main records anything.
  windowless.has_window = false;
  deliver_callback(windowless, kSite, "x=1");
  show_main(windowless);
  EXPECT_TRUE(windowless.window.log.empty());
}

// An empty URL and one with a tab in its query deliver nothing at all, not even show.
TEST(Redirect, DeliversTheQueryOfAParsableUrlOnly) {
  const std::string cb = std::string(kSite) + "/auth/callback?";
  struct Case {
    const char* url;
    Log want;
  } cases[] = {
      {"http://127.0.0.1:47823/?code=c1&state=s%3D", delivered(cb + "code=c1&state=s%3D")},
      {"http://127.0.0.1:47823/callback", delivered(cb)},
      {"", {}},
      {"http://127.0.0.1:47823/cb?state=a|b&code=2&x=<b>", delivered(cb + "state=a|b&code=2&x=<b>")},
      {"http://127.0.0.1:47823/cb?code=\t", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    FakeApp app;
    handle_redirect(app, kSite, c.url);
    EXPECT_EQ(app.window.log, c.want);
  }
}

TEST(SecondLaunch, ShowsTheWindowThenOpensTheUrlsItCarries) {
  FakeApp bare;
  // No arguments means only bringing the window forward.
  handle_second_launch(bare, kSite, {});
  EXPECT_EQ(bare.window.log, (Log{"show", "unminimize", "focus"}));

  FakeApp with_url;
  handle_second_launch(with_url, kSite, {"ostrel://cb?x=1"});
  // The window is shown first, then the delivery shows it again after navigating, so show,
  // unminimize and focus appear twice.
  Log want{"show", "unminimize", "focus"};
  Log then = delivered(std::string(kSite) + "/auth/callback?x=1");
  want.insert(want.end(), then.begin(), then.end());
  EXPECT_EQ(with_url.window.log, want);
}

}  // namespace
}  // namespace ostrel::lib
