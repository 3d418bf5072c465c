// SocketEvent as the page reads it.
#include "local_ostrel/socket_event.h"

#include "base/utf8.h"

namespace ostrel::local_ostrel {

base::json::Value SocketEvent::to_json() const {
  base::json::Value v = base::json::Value::object();
  switch (type) {
    case Type::kOpen:
      v["type"] = "open";
      break;
    case Type::kMessage:
      v["type"] = "message";
      v["data"] = text;
      break;
    case Type::kClose:
      v["type"] = "close";
      v["code"] = code;
      v["reason"] = text;
      break;
    case Type::kError:
      v["type"] = "error";
      v["message"] = text;
      break;
  }
  return v;
}

namespace {

// The length of the longest start of a well-formed sequence at the front of
// `s`, which does not hold a whole one: that many bytes make one invalid
// sequence (at least the first byte).
size_t invalid_sequence_length(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0), lo = 0x80, hi = 0xBF;
  size_t need;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // shorter forms
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // shorter forms
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return 1;
  }
  if (s.size() < 2 || byte(1) < lo || byte(1) > hi) return 1;
  size_t n = 2;
  while (n < need && n < s.size() && byte(n) >= 0x80 && byte(n) <= 0xBF) n++;
  return n;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (base::utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    auto [cp, len] = base::utf8_decode(bytes);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      len = invalid_sequence_length(bytes);
    } else {
      out.append(bytes.substr(0, len));
    }
    bytes.remove_prefix(len);
  }
  return out;
}

}  // namespace ostrel::local_ostrel
