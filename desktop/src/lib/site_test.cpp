// Site, site host and the navigation rule.
#include "lib/site.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/app_config.h"
#include "lib/navigation.h"

namespace ostrel::lib {
namespace {

// Each case feeds site_from one value of the variable, with nullopt for an unset one. Blank or
// non-UTF-8 values fall back to the product origin. A value that becomes empty only by losing
// slashes does not fall back: "///" survives trimming because it is not blank, then loses all
// three slashes and yields "".
TEST(Site, FromVariable) {
  const std::string product(kProductSiteOrigin);
  struct Case {
    std::optional<std::string_view> value;
    std::string want;
  } cases[] = {
      {std::nullopt, product},
      {"", product},
      {" \t\n ", product},
      {"\xc2\xa0\xe3\x80\x80", product},  // Unicode white space only
      {"http://x\xff.dev", product},      // not UTF-8
      {"  https://example.test///  ", "https://example.test"},
      {"\xe2\x80\x83http://localhost:3000/app/\xe2\x80\x83", "http://localhost:3000/app"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"/", ""},
      {"///", ""},
  };
  // The streamed text names the failing case; an unset value prints as "(unset)" because there is
  // no string to show.
  for (const auto& c : cases) {
    EXPECT_EQ(site_from(c.value), c.want) << (c.value ? *c.value : "(unset)");
  }
}

TEST(Site, DefaultIsAValidSiteOnTheProductHost) {
  std::string s = site_from(std::nullopt);
  EXPECT_TRUE(check_site(s));
  // rfind starting at position 0 can only match there, so this is a prefix test, not a containment
  // test.
  EXPECT_EQ(s.rfind("https://", 0), 0u);
  EXPECT_FALSE(site_host(s).empty());
}

// Each bad input fails inside parse_url: it has no scheme, a ":" first, or a rest that will not
// parse, such as the blank left raw in the authority. So only the first of check_site's three
// messages may appear. The good cases show that ports, an IP literal and mixed case are all
// accepted.
TEST(Site, CheckRefusesWhatIsNotAnAbsoluteUrl) {
  for (std::string_view bad : {"", "localhost 3000", "/app", "http://a b.dev", "://x"}) {
    auto st = check_site(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_NE(st.error().message().find("not an absolute URL"), std::string::npos);
  }
  for (std::string_view good : {"http://localhost:3000", "https://Example.TEST/app", "http://127.0.0.1:8080"}) {
    EXPECT_TRUE(check_site(good)) << good;
  }
}

TEST(Site, CheckRefusesUrlsWithoutHostOrWebScheme) {
  struct Case {
    std::string_view site, why;
  };
  for (const Case& c : {Case{"https://", "no host"}, Case{"https:", "no host"}, Case{"http:///app", "no host"},
                        Case{"localhost:3000", "not an http or https URL"},
                        Case{"file:///tmp/app", "not an http or https URL"},
                        Case{"ftp://example.test", "not an http or https URL"}}) {
    auto st = check_site(c.site);
    ASSERT_FALSE(st) << c.site;
    EXPECT_EQ(st.error().message(), fmt::format("site \"{}\": {}", c.site, c.why));
  }
}

// Names come back lower case, user info and port are dropped, and an IPv6 literal keeps its
// brackets. A URL with no authority host, or with no scheme at all, gives "".
TEST(Site, Host) {
  EXPECT_EQ(site_host("http://localhost:3000"), "localhost");
  EXPECT_EQ(site_host("https://App.Example.TEST/x"), "app.example.test");
  EXPECT_EQ(site_host("http://user:pw@example.test:81"), "example.test");
  EXPECT_EQ(site_host("http://[::1]:3000"), "[::1]");
  EXPECT_EQ(site_host("mailto:a@example.test"), "");
  EXPECT_EQ(site_host("file:///tmp/x"), "");
  EXPECT_EQ(site_host(""), "");
  EXPECT_EQ(site_host("not a url"), "");
}

// Each row pairs a page URL with a site host. The decision is allow, refuse, or refuse and hand
// the URL to the system.
TEST(Navigation, DecisionTable) {
  using N = Navigation;
  struct Case {
    std::string_view url;
    std::string_view site_host;
    N want;
  } cases[] = {
      // The site's host, whatever the port or scheme.
      {"http://localhost:3000/page", "localhost", N::kAllow},
      {"http://localhost:3001/", "localhost", N::kAllow},
      {"https://localhost/x?y#z", "localhost", N::kAllow},
      {"ws://LOCALHOST:9/", "localhost", N::kAllow},
      // Other hosts: refused, web/mail/phone handed out.
      {"http://127.0.0.1:3000/", "localhost", N::kRefuseAndOpen},
      {"https://example.test/", "localhost", N::kRefuseAndOpen},
      {"https://localhost.example.test/", "localhost", N::kRefuseAndOpen},
      {"mailto:someone@example.test", "localhost", N::kRefuseAndOpen},
      {"tel:+123456", "localhost", N::kRefuseAndOpen},
      // Pages without a host that stay in the window.
      {"about:blank", "localhost", N::kAllow},
      {"data:text/html,<p>x</p>", "localhost", N::kAllow},
      {"blob:http://localhost:3000/0f1e", "localhost", N::kAllow},
      // Any other scheme is refused without starting anything.
      {"file:///etc/passwd", "localhost", N::kRefuse},
      {"ftp://example.test/x", "localhost", N::kRefuse},
      {"ssh://example.test", "localhost", N::kRefuse},
      {"x-custom-handler:run?arg=1", "localhost", N::kRefuse},
      {"javascript:alert(1)", "localhost", N::kRefuse},
      {"not a url", "localhost", N::kRefuse},
      // A site without a host keeps nothing but data:, blob: and about:; a
      // URL whose host is empty never matches it.
      {"file:///tmp/x", "", N::kRefuse},
      {"http://example.test/", "", N::kRefuseAndOpen},
  };
  // Both inputs go into the message so a failing row can be told apart from the others.
  for (const auto& c : cases) {
    EXPECT_EQ(decide_navigation(c.url, c.site_host), c.want) << c.url << " on " << c.site_host;
  }
}

// Only http, https, mailto and tel pass, with the scheme's letter case ignored. A bare word with
// no ":" has no scheme and is refused, so "http" alone is not accepted.
TEST(Navigation, OnlyWebMailAndPhoneOpenExternally) {
  for (std::string_view yes : {"http://a.test", "HTTPS://a.test/x", "mailto:x@a.test", "tel:1"}) {
    EXPECT_TRUE(may_open_externally(yes)) << yes;
  }
  for (std::string_view no : {"file:///x", "smb://a.test/s", "x-app:go", "about:blank", "", "http"}) {
    EXPECT_FALSE(may_open_externally(no)) << no;
  }
}

}  // namespace
}  // namespace ostrel::lib
