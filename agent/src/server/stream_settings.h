// Timings of the streaming routes. The agent uses the defaults; tests
// shorten them so that a dropped client or a keepalive shows within moments.
#pragma once

#include <chrono>

namespace ostrel::server {

struct StreamSettings {
  // Between two keepalives of an event stream (a comment block, or a ping on
  // a WebSocket).
  std::chrono::milliseconds keepalive{20000};
  // Between two looks at a stream's transcript.
  std::chrono::milliseconds transcript_poll{250};
  // An event WebSocket whose client sent no pong for this long (or none since
  // the start) is dropped.
  std::chrono::milliseconds ws_read_deadline{60000};
  // A write to an event WebSocket that has not finished in this time fails.
  std::chrono::milliseconds ws_write_deadline{10000};
  // A frame to a terminal viewer that has not gone out in this time drops
  // the viewer: one that stops reading would otherwise hold up its role
  // notices and make tmux buffer its output without bound.
  std::chrono::milliseconds pty_write_deadline{10000};
};

}  // namespace ostrel::server
