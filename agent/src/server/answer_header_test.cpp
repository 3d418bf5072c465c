// The one-pass answer header against Beast's own serializer.
#include "server/answer_header.h"

#include <gtest/gtest.h>

namespace ostrel::server {
namespace {

// The lowercase "x-lower" shows that names are written exactly as the handler gave them, not
// recased.
Headers json_headers() {
  Headers h;
  h.add("Content-Type", "application/json");
  h.add("x-lower", "v");
  return h;
}

// The expected texts are what Beast's serializer writes for the same answer.
TEST(AnswerHeader, WritesWhatBeastWouldForEachVersionAndKeepAlive) {
  struct Case {
    bool http10;
    bool keep_alive;
    const char* want;
  };
  // All four pairs of version and keep-alive. A Connection line appears only for HTTP/1.1 without
  // keep-alive ("close") and for HTTP/1.0 with keep-alive ("keep-alive").
  const Case cases[] = {
      {false, true, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-lower: v\r\nContent-Length: 16\r\n\r\n"},
      {false, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-lower: v\r\nContent-Length: 16\r\n"
       "Connection: close\r\n\r\n"},
      {true, true,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nx-lower: v\r\nContent-Length: 16\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {true, false, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nx-lower: v\r\nContent-Length: 16\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer_header(200, "OK", c.http10, json_headers(), 16, c.keep_alive), c.want)
        << c.http10 << c.keep_alive;
  }
  // With no fields and a zero length, the block is just the status line, "Content-Length: 0" and
  // the blank line.
  EXPECT_EQ(answer_header(404, "Not Found", false, {}, 0, true),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(AnswerHeader, LeavesFramingFieldsSetByHandlersToBeast) {
  // Each framing name is added after the ordinary fields and spelled in a different case. This
  // shows the refusal comes from a case-folded match and that it looks past earlier fields.
  for (const char* name : {"Content-Length", "transfer-encoding", "CONNECTION"}) {
    Headers h = json_headers();
    h.add(name, "x");
    EXPECT_FALSE(answer_header(200, "OK", false, h, 1, true).has_value()) << name;
  }
}

}  // namespace
}  // namespace ostrel::server
