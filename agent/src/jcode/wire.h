// The jcode engine's wire frames: the requests the agent sends, the frames it
// reads back, and the payloads that ride beside a frame's own keys on the
// same line. One JSON object per line, each ended by a line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ostrel::jcode {

inline constexpr int64_t kWireVersion = 1;

// Request names and the kinds ("ev") of the frames the agent looks at.
inline constexpr std::string_view kReqHello = "hello";
inline constexpr std::string_view kReqCreateSession = "create_session";
inline constexpr std::string_view kReqSendMessage = "send_message";
inline constexpr std::string_view kEvHelloOk = "hello_ok";
inline constexpr std::string_view kEvAttached = "attached";
inline constexpr std::string_view kEvError = "error";

// The fields of one agent-to-engine frame after "v" and "id". "req" is always
// written; every other field only when set.
struct Request {
  std::string req;
  int64_t min_version = 0;
  int64_t max_version = 0;
  std::string client;
  std::string session_id;
  std::string working_dir;
  std::string content;
  std::optional<bool> no_reply;
  std::string request_id;
  std::string decision;
  std::string model;

  static constexpr auto fields() {
    using base::json::field;
    using enum base::json::Presence;
    using R = Request;
    return std::tuple{field("req", &R::req),
                      field("min_version", &R::min_version, kOmitEmpty),
                      field("max_version", &R::max_version, kOmitEmpty),
                      field("client", &R::client, kOmitEmpty),
                      field("session_id", &R::session_id, kOmitEmpty),
                      field("working_dir", &R::working_dir, kOmitEmpty),
                      field("content", &R::content, kOmitEmpty),
                      field("no_reply", &R::no_reply, kOptionalOmit),
                      field("request_id", &R::request_id, kOmitEmpty),
                      field("decision", &R::decision, kOmitEmpty),
                      field("model", &R::model, kOmitEmpty)};
  }
};

// {"v":1,"id":ID, ...request fields} and a line feed.
std::string encode_frame(int64_t id, const Request& request);

// One engine-to-agent line. A frame with "reply_to" present (0 included)
// answers the agent's frame of that id; without it, it is an event.
struct Frame {
  std::optional<int64_t> reply_to;
  std::string ev;
  std::string session_id;
  std::string code;
  std::string message;
  // The whole line, parsed: payloads are read from it (not part of fields()).
  base::json::Value line;

  static constexpr auto fields() {
    using base::json::field;
    using enum base::json::Presence;
    using R = Frame;
    return std::tuple{field("reply_to", &R::reply_to, kOptionalOmit), field("ev", &R::ev),
                      field("session_id", &R::session_id), field("code", &R::code),
                      field("message", &R::message)};
  }
};

// The frame on one line (without its line feed); an error when the line is
// not a JSON object with keys of the right types.
base::Result<Frame> decode_frame(std::string_view line);

// Reads a payload record from the frame's own line.
template <class P>
base::Result<P> payload(const Frame& frame) {
  return base::json::from_value<P>(frame.line);
}

// Payload of "hello_ok".
struct HelloOk {
  int64_t version = 0;
  std::string server;
  std::vector<std::string> capabilities;

  static constexpr auto fields() {
    using base::json::field;
    return std::tuple{field("version", &HelloOk::version), field("server", &HelloOk::server),
                      field("capabilities", &HelloOk::capabilities)};
  }
};

struct SessionInfo {
  std::string session_id;
  std::string working_dir;
  std::string title;
  std::string status;

  static constexpr auto fields() {
    using base::json::field;
    using R = SessionInfo;
    return std::tuple{field("session_id", &R::session_id), field("working_dir", &R::working_dir),
                      field("title", &R::title), field("status", &R::status)};
  }
};

// Payload of "attached".
struct Attached {
  SessionInfo session;

  static constexpr auto fields() {
    return std::tuple{base::json::field("session", &Attached::session)};
  }
};

// Payload of "text_delta" and "reasoning_delta".
struct TextDelta {
  std::string text;

  static constexpr auto fields() { return std::tuple{base::json::field("text", &TextDelta::text)}; }
};

struct ToolStart {
  std::string call_id;
  std::string name;

  static constexpr auto fields() {
    using base::json::field;
    return std::tuple{field("call_id", &ToolStart::call_id), field("name", &ToolStart::name)};
  }
};

struct ToolInputDelta {
  std::string call_id;
  std::string delta;

  static constexpr auto fields() {
    using base::json::field;
    return std::tuple{field("call_id", &ToolInputDelta::call_id),
                      field("delta", &ToolInputDelta::delta)};
  }
};

struct ToolDone {
  std::string call_id;
  std::string name;
  std::string output;
  std::string error;

  static constexpr auto fields() {
    using base::json::field;
    using R = ToolDone;
    return std::tuple{field("call_id", &R::call_id), field("name", &R::name),
                      field("output", &R::output), field("error", &R::error)};
  }
};

}  // namespace ostrel::jcode
