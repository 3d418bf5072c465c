// What the page receives on the channel of a relayed socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ostrel::local_ostrel {

// One event of a relayed socket. Sent as a JSON object whose first key is
// "type", then the keys of its kind in this order:
//   "open"                      the connection to the agent is established
//   "message" "data"            one frame from the agent, as text
//   "close"   "code" "reason"   the socket is finished; always the last event
//   "error"   "message"         connecting or reading failed; a "close" with
//                               kAbnormalClosure follows
struct SocketEvent {
  enum class Type { kOpen, kMessage, kClose, kError };
  Type type = Type::kOpen;
  std::string text;   // "data" of a message, "reason" of a close, "message" of an error
  uint16_t code = 0;  // close only

  static SocketEvent open() { return {Type::kOpen, {}, 0}; }
  static SocketEvent message(std::string data) { return {Type::kMessage, std::move(data), 0}; }
  static SocketEvent close(uint16_t code, std::string reason) {
    return {Type::kClose, std::move(reason), code};
  }
  static SocketEvent error(std::string message) { return {Type::kError, std::move(message), 0}; }

  base::json::Value to_json() const;
};

// Close codes the relay reports itself.
inline constexpr uint16_t kNormalClosure = 1000;
inline constexpr uint16_t kNoStatusReceived = 1005;
inline constexpr uint16_t kAbnormalClosure = 1006;

// A binary frame's bytes as text: each invalid UTF-8 sequence (the longest
// start of a well-formed sequence, else one byte) becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ostrel::local_ostrel
