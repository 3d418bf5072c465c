// The loopback sign-in listener: one redirect of a sign-in that ran in the
// system browser, caught on 127.0.0.1 and answered with a fixed page.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/app_control.h"
#include "lib/request_server.h"

namespace ostrel::lib {

inline constexpr uint16_t kSigninPort = 47823;

// The HTML document the browser shows after the redirect.
std::string_view signin_answer_page();

class OAuthListener {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) at once and serves on a thread
  // of its own. Every request is answered with the answer page; the first
  // GET of a path is the redirect: its full URL goes to `on_redirect`, once,
  // on the listener's thread, after the listening socket has been closed for
  // good. The error's text is the system's message ("Address already in use").
  static base::Result<std::unique_ptr<OAuthListener>> start(
      uint16_t port, std::function<void(std::string url)> on_redirect,
      RequestServer::Options options = {});

  uint16_t port() const { return port_; }
  // True once the redirect was answered and the listener has ended.
  bool finished() const { return server_->finished(); }

 private:
  OAuthListener(uint16_t port, std::unique_ptr<RequestServer> server)
      : port_(port), server_(std::move(server)) {}
  const uint16_t port_;
  const std::unique_ptr<RequestServer> server_;
};

// The start-up step: a listener on `port` whose redirect reaches
// handle_redirect on the main thread. When it cannot start, writes "could
// not start the OAuth listener on {port}: {message}" and a line break to
// `err` and answers nullptr; the app runs on. `app` must outlive the
// listener.
std::unique_ptr<OAuthListener> start_signin_listener(AppControl& app, std::string site,
                                                     uint16_t port = kSigninPort,
                                                     std::FILE* err = stderr);

}  // namespace ostrel::lib
