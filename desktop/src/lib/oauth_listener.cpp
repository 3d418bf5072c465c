// The loopback sign-in listener and its answer page.
#include "lib/oauth_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/callbacks.h"
#include "lib/url.h"

namespace ostrel::lib {
namespace {

// Sent verbatim as the body of every 200 answer.
constexpr std::string_view kAnswerPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Signed in — Lumaris</title>
<style>
  :root { color-scheme: dark; }
  html, body { height: 100%; margin: 0; }
  body {
    display: grid; place-items: center; padding: 24px; box-sizing: border-box;
    background: #0A0A0A; color: #FAFAFA;
    font: 15px/1.6 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
  }
  main { display: flex; flex-direction: column; align-items: center; text-align: center; }
  .wordmark {
    font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
    font-weight: 600; font-size: 15px; letter-spacing: -0.01em;
  }
  .badge {
    margin-top: 28px; width: 34px; height: 34px; box-sizing: border-box;
    border: 1px solid #2A2A2A; border-radius: 50%;
    display: grid; place-items: center;
  }
  h1 { margin: 18px 0 0; font-size: 15px; font-weight: 500; }
  p { margin: 0; font-size: 13px; color: #8F8F8F; }
</style>
</head>
<body>
<main>
  <div class="wordmark">&gt;_ lumaris</div>
  <div class="badge">
    <svg aria-hidden="true" width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="#FAFAFA"
         stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><path d="M20 6 9 17l-5-5"/></svg>
  </div>
  <h1>Signed in</h1>
  <p>You can close this tab and return to Lumaris.</p>
</main>
</body>
</html>
)";

// The blank line that ends a request head; nothing is answered until it has arrived.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// The answer to a GET whose target cannot be the redirect; it does not stop the listener.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Content-Length uses the page's size in bytes, which string_view gives, so the non-ASCII
// characters in the title are counted correctly.
std::string answer() {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      kAnswerPage.size(), kAnswerPage);
}

// The target of a "GET <target> HTTP/x" request line; nullopt for any other
// request.
std::optional<std::string_view> get_target(std::string_view head) {
  // Only the request line is read; without a CRLF the whole head counts as the line. For "GET /x
  // HTTP/1.1", sp1 is 3 and sp2 is 6, so the target is "/x"; a method other than exactly "GET"
  // gives nullopt.
  std::string_view line = head.substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || line.substr(0, sp1) != "GET") return std::nullopt;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  return line.substr(sp1 + 1, sp2 - sp1 - 1);
}

base::Error system_error(int err) { return base::Error(base::system_text(err)); }

// port is in and out: 0 asks for any free port, and the bound one is read back through
// getsockname.
base::Result<int> bind_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(system_error(errno));
  int one = 1;
  // A restart soon after the last run finds the port in TIME_WAIT.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is saved before close can change it; the descriptor is closed here, so a failure
    // leaves nothing open.
    int err = errno;
    ::close(fd);
    return base::fail(system_error(err));
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string_view signin_answer_page() { return kAnswerPage; }

base::Result<std::unique_ptr<OAuthListener>> OAuthListener::start(
    uint16_t port, std::function<void(std::string url)> on_redirect, RequestServer::Options options) {
  // port now holds the bound port, so origin is right even when 0 was asked for.
  auto fd = bind_loopback(&port);
  if (!fd) return base::fail(fd.error());
  std::string origin = fmt::format("http://127.0.0.1:{}", port);
  // Gets everything received so far; returning nullopt until the head is complete keeps the
  // connection reading.
  auto handler = [origin, on_redirect = std::move(on_redirect)](
                     std::string_view received, bool) -> std::optional<ServerReply> {
    size_t end = received.find(kHeadEnd);
    if (end == std::string_view::npos) return std::nullopt;
    ServerReply reply{.bytes = answer()};
    auto target = get_target(received.substr(0, end + kHeadEnd.size()));
    // Not a GET with a target: the page is sent but stop stays false, so the listener goes on.
    if (!target) return reply;
    // Only a path the browser could have written is the redirect; anything
    // else is refused and leaves the listener waiting for the real one.
    std::string url = origin + std::string(*target);
    if (!target->starts_with('/') || !url_query(url)) {
      return ServerReply{.bytes = std::string(kBadRequest)};
    }
    // stop closes the listening socket and drops the other connections before after_stop runs, so
    // on_redirect can fire only once.
    reply.stop = true;
    reply.after_stop = [url = std::move(url), on_redirect] { on_redirect(url); };
    return reply;
  };
  // On failure RequestServer::start has already closed the descriptor.
  auto server = RequestServer::start(*fd, std::move(handler), options);
  if (!server) return base::fail(server.error());
  return std::unique_ptr<OAuthListener>(new OAuthListener(port, std::move(*server)));
}

std::unique_ptr<OAuthListener> start_signin_listener(AppControl& app, std::string site, uint16_t port,
                                                     std::FILE* err) {
  auto listener = OAuthListener::start(port, [&app, site = std::move(site)](std::string url) {
    // Only a post happens on the listener's thread; app is held by reference and site is copied
    // into each task.
    app.run_on_main([&app, site, url = std::move(url)] { handle_redirect(app, site, url); });
  });
  if (!listener) {
    fmt::print(err, "could not start the OAuth listener on {}: {}\n", port, listener.error().message());
    // Flushed so the line is in err at once, even when err is a fully buffered file.
    std::fflush(err);
    return nullptr;
  }
  return std::move(*listener);
}

}  // namespace ostrel::lib
