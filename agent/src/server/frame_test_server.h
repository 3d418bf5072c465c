// Shared by the frame's tests: a real listener on 127.0.0.1:0 serving a
// route table without a workspace service, and tokens under a fixed secret.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/server.h"

namespace ostrel::server::frame_testing {

inline constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline std::string token_for(const std::string& workspace, int64_t exp_in = 300,
                             const std::string& secret = kSecret) {
  protocol::OstrelTokenClaims c{.workspace_id = workspace, .project_id = "p", .computer_id = "c",
                                .user_id = "desktop", .exp = std::time(nullptr) + exp_in};
  return auth::mint(c, secret);
}

inline std::vector<std::pair<std::string, std::string>> bearer_of(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// A server on its own thread, stopped and joined at destruction.
class TestServer {
 public:
  explicit TestServer(std::vector<Route> table = routes(), HttpServerOptions options = {})
      : router_(std::move(table)) {
    auto l = HttpServer::listen("127.0.0.1:0", options);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    http_ = std::move(*l);
    thread_ = std::thread([this] { (void)http_->serve(server_, router_); });
  }
  ~TestServer() {
    http_->stop();
    thread_.join();
  }
  std::string address() const { return http_->address(); }

 private:
  HandlerContext server_{kSecret, nullptr, nullptr};
  Router router_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
};

}  // namespace ostrel::server::frame_testing
