// Encoding of the agent's frames and decoding of the engine's lines.
#include "jcode/wire.h"

namespace ostrel::jcode {

std::string encode_frame(int64_t id, const Request& request) {
  // The request's object always opens with "req", so its fields continue the
  // frame's own "v" and "id" at the same level.
  std::string body = base::json::to_json(request);
  std::string out = "{\"v\":" + std::to_string(kWireVersion) + ",\"id\":" + std::to_string(id) + ",";
  out.append(body, 1);
  out.push_back('\n');
  return out;
}

base::Result<Frame> decode_frame(std::string_view line) {
  auto value = base::json::parse(line, base::json::Extent::kWholeText);
  if (!value) return std::unexpected(value.error());
  auto frame = base::json::from_value<Frame>(*value);
  if (!frame) return frame;
  frame->line = std::move(*value);
  return frame;
}

}  // namespace ostrel::jcode
