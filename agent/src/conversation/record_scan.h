// The fast reading of transcript lines. Large transcripts are mostly tool
// output inside strings; building a whole JSON tree per line and writing the
// pass-through values out again made reading several times slower than the
// disk. This scanner reads a line once and builds the event directly.
//
// It handles the lines the coding agent writes. Whatever it is not sure of
// (duplicate keys, numbers it would have to re-format, invalid UTF-8, a value
// of an unexpected type, malformed JSON) it leaves to the general reader, so
// the two always agree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

#include "conversation/record.h"

namespace ostrel::conversation::detail {

// The record types that hold messages, and the block that string content becomes.
inline constexpr std::string_view kUserType = "user";
inline constexpr std::string_view kAssistantType = "assistant";
inline constexpr std::string_view kTextBlock = "text";

// The keys of a transcript record that are read. "content" and "usage" may
// hold any JSON value, so the general reader looks them up in the parsed
// line instead of reading them into fields.
inline constexpr std::string_view kMessageKey = "message";
inline constexpr std::string_view kContentKey = "content";
inline constexpr std::string_view kUsageKey = "usage";

struct RawMessage {
  std::string role;
  std::string model;

  static constexpr auto fields() {
    using base::json::field;
    return std::tuple{field("role", &RawMessage::role), field("model", &RawMessage::model)};
  }
};

struct RawRecord {
  std::string type;
  std::string uuid;
  std::optional<std::string> parent_uuid;
  std::string timestamp;
  std::optional<RawMessage> message;

  static constexpr auto fields() {
    using base::json::field;
    using R = RawRecord;
    return std::tuple{field("type", &R::type), field("uuid", &R::uuid),
                      field("parentUuid", &R::parent_uuid), field("timestamp", &R::timestamp),
                      field(kMessageKey, &R::message)};
  }
};

// A content block as a transcript writes it: the wire and our own records
// name the call that a result answers "toolUseId", the coding agent writes
// "tool_use_id". Both readers read blocks into this record, and block()
// takes the first spelling when it is set, else the second.
struct RawBlock {
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  base::json::Raw input;
  std::string tool_use_id;
  std::string tool_use_id_snake;
  base::json::Raw content;

  static constexpr auto fields() {
    using base::json::field;
    using R = RawBlock;
    return std::tuple{field("type", &R::type), field("text", &R::text), field("id", &R::id),
                      field("name", &R::name), field("input", &R::input),
                      field("toolUseId", &R::tool_use_id),
                      field("tool_use_id", &R::tool_use_id_snake), field("content", &R::content)};
  }

  protocol::ContentBlock block() &&;
};

enum class Scan {
  kEvent,    // `out` holds the event
  kNothing,  // the line yields no event
  kUnsure,   // ask the general reader
};

Scan scan_record(std::string_view line, Event& out);

// The general reader on its own (for tests that hold the two side by side).
std::optional<Event> decode_general(std::string_view line);

}  // namespace ostrel::conversation::detail
