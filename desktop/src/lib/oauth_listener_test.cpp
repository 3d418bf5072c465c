// Tests of the loopback sign-in listener.
#include "lib/oauth_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/desktop_support/fake_app.h"
#include "tests/support/support.h"

namespace ostrel::lib {
namespace {

using testsupport::poll_until;

// A client connection to 127.0.0.1:port; closed at destruction.
class Client {
 public:
  // The connect result is kept rather than asserted, so a test can check that a connection is
  // refused.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Shuts only the write half, so the server's recv sees 0 while this side can still read.
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  void send(std::string_view data) {
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE and ending the test binary.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  // Everything the server sends until it closes; nullopt when it has not
  // closed within the deadline.
  std::optional<std::string> read_to_end() {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Polls in 100 ms slices so the deadline is rechecked even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero or an error means the server closed: an empty result means closed with no answer,
      // which differs from nullopt for a connection still open.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
  bool connected_;
};

// Collects what the listener reports, from its thread.
struct Reports {
  // The callback runs on the listener's thread while the test reads from its own, so both sides
  // lock.
  std::mutex mu;
  std::vector<std::string> urls;
  std::function<void(std::string)> callback() {
    return [this](std::string url) {
      std::lock_guard lock(mu);
      urls.push_back(std::move(url));
    };
  }
  // Returns a copy taken under the lock, so callers inspect it without holding the mutex.
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return urls;
  }
};

std::string request(std::string_view target) {
  // A complete head ending in the blank line, so the handler treats it as a finished request.
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n", target);
}

void expect_answer_page(const std::optional<std::string>& response) {
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n")) << *response;
  EXPECT_NE(response->find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // The body must be exactly the page, right after the blank line that ends the head.
  EXPECT_TRUE(response->ends_with(fmt::format("\r\n\r\n{}", signin_answer_page())));
}

TEST(AnswerPage, CarriesTheTitleAndTexts) {
  std::string_view page = signin_answer_page();
  for (std::string_view part : {"<html lang=\"en\">", "<title>Signed in \xE2\x80\x94 Lumaris</title>",
                                "&gt;_ lumaris", ">Signed in<", "You can close this tab and return to Lumaris.",
                                "width=device-width", "aria-hidden=\"true\"", "#0A0A0A"}) {
    EXPECT_NE(page.find(part), std::string_view::npos) << part;
  }
  EXPECT_EQ(page.find("<script"), std::string_view::npos);
}

TEST(OAuthListener, ReportsTheFirstRedirectAnswersItAndClosesForGood) {
  Reports reports;
  // Port 0 lets the kernel pick; port() reports the bound one.
  auto listener = OAuthListener::start(0, reports.callback());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  uint16_t port = (*listener)->port();

  Client browser(port);
  ASSERT_TRUE(browser.connected());
  // %2B is expected back unchanged: the listener passes the target on without decoding it.
  browser.send(request("/?code=c%2B1&state=s2"));
  expect_answer_page(browser.read_to_end());
  ASSERT_TRUE(poll_until([&] { return !reports.get().empty(); }));
  EXPECT_EQ(reports.get(), std::vector<std::string>{fmt::format("http://127.0.0.1:{}/?code=c%2B1&state=s2", port)});
  // finished turns true only after the answer is fully written and the loop has ended.
  EXPECT_TRUE(poll_until([&] { return (*listener)->finished(); }));

  Client late(port);
  // The listening socket is closed before the callback runs, so this connect is refused.
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(reports.get().size(), 1u);
}

TEST(OAuthListener, IdleAndUnfinishedConnectionsDoNotHoldUpTheRedirect) {
  Reports reports;
  auto listener = OAuthListener::start(0, reports.callback());
  ASSERT_TRUE(listener.has_value());
  uint16_t port = (*listener)->port();

  Client preconnect(port);   // a browser's spare connection: never sends
  Client partial(port);      // stops in the middle of its request line
  ASSERT_TRUE(preconnect.connected() && partial.connected());
  // No head end yet, so the handler keeps returning nullopt for this connection.
  partial.send("GET /?code=par");

  Client browser(port);
  browser.send(request("/done?code=real"));
  expect_answer_page(browser.read_to_end());
  ASSERT_TRUE(poll_until([&] { return !reports.get().empty(); }));
  EXPECT_EQ(reports.get(), std::vector<std::string>{fmt::format("http://127.0.0.1:{}/done?code=real", port)});
  // The others are dropped unanswered once the listener has its redirect.
  EXPECT_EQ(preconnect.read_to_end(), std::optional<std::string>(""));
  EXPECT_EQ(partial.read_to_end(), std::optional<std::string>(""));
}

TEST(OAuthListener, AnIdleConnectionIsClosedAfterItsDeadlineAndTheListenerGoesOn) {
  Reports reports;
  RequestServer::Options options;
  // A 100 ms request deadline makes the idle client's timeout visible well within the 10 s read
  // limit.
  options.request_deadline = std::chrono::milliseconds(100);
  auto listener = OAuthListener::start(0, reports.callback(), options);
  ASSERT_TRUE(listener.has_value());
  uint16_t port = (*listener)->port();

  Client idle(port);
  // Closed after 100 ms with nothing sent; the listener still accepts afterwards.
  EXPECT_EQ(idle.read_to_end(), std::optional<std::string>(""));

  Client browser(port);
  browser.send(request("/?code=after"));
  expect_answer_page(browser.read_to_end());
  EXPECT_TRUE(poll_until([&] { return reports.get().size() == 1; }));
}

TEST(OAuthListener, RequestsWithoutARedirectAreAnsweredOrDroppedAndTheListenerGoesOn) {
  Reports reports;
  auto listener = OAuthListener::start(0, reports.callback());
  ASSERT_TRUE(listener.has_value());
  uint16_t port = (*listener)->port();

  // A POST and a bare "GET" with no target both yield no target, so they get the 200 page and no
  // redirect.
  for (std::string_view line : {"POST /?code=x HTTP/1.1", "GET"}) {
    SCOPED_TRACE(line);
    Client c(port);
    c.send(fmt::format("{}\r\nHost: x\r\n\r\n", line));
    expect_answer_page(c.read_to_end());
  }
  // Targets that no browser writes for a redirect: refused, and the one
  // redirect is still to come.
  for (std::string_view target : {"*", "http://a/?x", "cb?code=x", "/cb?code=a\x01b", "/cb?code=\x7f"}) {
    SCOPED_TRACE(target);
    Client c(port);
    c.send(request(target));
    auto got = c.read_to_end();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *got;
  }
  {
    Client gone(port);  // ends its side before the request is complete
    gone.send("GET /?code=half HTTP/1.1\r\n");
    gone.end_sending();
    // The head never ends and the peer has shut its side, so the server drops it unanswered.
    EXPECT_EQ(gone.read_to_end(), std::optional<std::string>(""));
  }
  {
    Client huge(port);  // a head past the limit is dropped unanswered
    // No blank line ever comes, so the buffer grows past max_request and the connection is dropped
    // without a reply.
    huge.send("GET /?q=" + std::string(20000, 'a'));
    EXPECT_EQ(huge.read_to_end(), std::optional<std::string>(""));
  }
  // None of the above reached the callback, so the listener is still waiting.
  EXPECT_TRUE(reports.get().empty());

  // Written as a browser leaves it: raw "|", brackets, braces, a stray "%"
  // and UTF-8.
  constexpr std::string_view kTarget = "/cb?state=a|b&f[x]={1}&p=100%&name=\xC3\xA9&code=ok";
  Client browser(port);
  browser.send(request(kTarget));
  expect_answer_page(browser.read_to_end());
  ASSERT_TRUE(poll_until([&] { return reports.get().size() == 1; }));
  // The target is reported byte for byte, with no escaping added.
  EXPECT_EQ(reports.get()[0], fmt::format("http://127.0.0.1:{}{}", port, kTarget));
}

TEST(SigninListener, DeliversTheRedirectOnTheMainThread) {
  testing::FakeApp app;
  // Port 0 stands in for the fixed port so the test never meets a running app.
  auto listener = start_signin_listener(app, "https://app.example.test", 0);
  ASSERT_NE(listener, nullptr);
  Client browser(listener->port());
  browser.send(request("/?code=c1&state=s1"));
  expect_answer_page(browser.read_to_end());
  // The listener thread only posted a task; the window is touched when the test runs it.
  ASSERT_TRUE(poll_until([&] { return app.posted() == 1; }));
  EXPECT_TRUE(app.window.log.empty());  // nothing touched the window from the listener's thread
  app.run_posted();
  // handle_redirect is expected to open the site's /auth/callback with the query and bring the
  // window forward.
  EXPECT_EQ(app.window.log, (std::vector<std::string>{
                                "navigate https://app.example.test/auth/callback?code=c1&state=s1", "show",
                                "unminimize", "focus"}));
}

TEST(SigninListener, APortInUseWritesOneLineAndGivesNoListener) {
  // Hold a port on 127.0.0.1 ourselves.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 with getsockname yields a free port, now held by this listening socket.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t port = ntohs(addr.sin_port);

  testing::FakeApp app;
  // A temporary file captures what start_signin_listener writes, read back after rewind.
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  auto listener = start_signin_listener(app, "https://app.example.test", port, err);
  EXPECT_EQ(listener, nullptr);
  std::rewind(err);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  std::fclose(err);
  ::close(holder);
  // The whole output is this one line, with the system's message text.
  EXPECT_EQ(std::string(buf, n), fmt::format("could not start the OAuth listener on {}: Address already in use\n", port));
}

}  // namespace
}  // namespace ostrel::lib
