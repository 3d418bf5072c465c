// Turning one transcript line into a conversation event. A transcript holds
// one JSON record per line; only "user" and "assistant" records with readable
// content become events, everything else is skipped without a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/protocol.h"

namespace ostrel::conversation {

// What the watcher delivers for one usable record.
struct Event {
  // The file offset just past the line feed that ends the record's line; the
  // id a client gives back to resume after this event.
  int64_t id = 0;
  protocol::ConversationMessage message;
  // The four counts of the record's "message"."usage"; absent when the record
  // has no usage object. Counts that are missing or not integers read as 0.
  std::optional<protocol::TokenUsageAmounts> usage;
};

// The event of one line (without its line feed), with `id` left 0; nothing
// for a blank line, an unreadable record, a record that is not a "user" or
// "assistant" message, or content that parse_content refuses.
std::optional<Event> decode(std::string_view line);

// The content blocks of a message's "content": a non-blank string becomes one
// "text" block holding the trimmed text; a list is read block by block
// (unknown keys dropped, texts kept as they are; an empty list gives no
// blocks; a result's call id is read from "toolUseId" or "tool_use_id").
// Anything else, a blank string or an unreadable list is refused.
std::optional<std::vector<protocol::ContentBlock>> parse_content(const base::json::Value& content);

}  // namespace ostrel::conversation
