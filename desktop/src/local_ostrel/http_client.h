// The one HTTP client of the bridge (libcurl): plain HTTP to the agent on
// the loopback address, never through a proxy, no redirects followed.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace ostrel::local_ostrel {

inline constexpr std::chrono::seconds kAgentRequestLimit{90};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Sends one request to `url` with "Authorization: Bearer <token>" and, when
// given, `json_body` as application/json; the limit covers the whole
// exchange. The URL is parsed by the client and refused when it is not a
// valid http URL (a space, CR or LF in it included), so nothing given by the
// page is ever spliced into a request line. Errors are the client's texts;
// they never hold the token.
std::expected<HttpAnswer, std::string> http_send(const std::string& method, const std::string& url,
                                                 const std::string& token,
                                                 const std::optional<std::string>& json_body,
                                                 std::chrono::milliseconds limit = kAgentRequestLimit);

// The standard reason phrase of an HTTP status, or "<unknown status code>".
const char* reason_phrase(long status);

}  // namespace ostrel::local_ostrel
