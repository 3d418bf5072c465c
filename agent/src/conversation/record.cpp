// Reading one transcript record into a conversation event.
#include "conversation/record.h"

#include <limits>
#include <string>
#include <tuple>

#include "base/strings.h"
#include "base/utf8.h"
#include "conversation/record_scan.h"

namespace ostrel::conversation {

namespace {

using base::json::Value;

// The value the shared reader would take for `name`: keys match without
// regard to case and a later matching key overrides an earlier one.
const Value* find_key(const Value& object, std::string_view name) {
  // Every key is visited and the last match wins; for {"Type":"a","type":"b"} and "type" the
  // result is "b".
  const Value* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::equal_fold_ascii(it.key(), name)) found = &it.value();
  }
  return found;
}

// A missing key, a fraction, a string or a bool reads 0; an unsigned value above the int64 maximum
// (2^63, say) also reads 0 instead of wrapping to a negative; negative integers pass as they are.
int64_t lenient_count(const Value& usage, std::string_view name) {
  const Value* v = find_key(usage, name);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                            : static_cast<int64_t>(n);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

protocol::TokenUsageAmounts usage_amounts(const Value& usage) {
  protocol::TokenUsageAmounts u;
  // Each field of TokenUsageAmounts is looked up by its own name and stored through its member
  // pointer.
  std::apply([&](const auto&... f) { ((u.*(f.member) = lenient_count(usage, f.name)), ...); },
             protocol::TokenUsageAmounts::fields());
  return u;
}

constexpr std::string_view kAttachmentType = "attachment";
constexpr std::string_view kQueuedCommandType = "queued_command";
constexpr std::string_view kPromptKey = "prompt";

// True for the empty line too, and only these four whitespace characters count.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<std::vector<protocol::ContentBlock>> parse_content(const Value& content) {
  if (content.is_string()) {
    // Trimmed before the emptiness check, so "  " is refused while " hi " becomes "hi".
    std::string_view text = base::trim_space(content.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    protocol::ContentBlock block;
    block.type = detail::kTextBlock;
    block.text = std::string(text);
    return std::vector<protocol::ContentBlock>{std::move(block)};
  }
  if (content.is_array()) {
    // One unreadable block refuses the whole list; an empty array reads as an empty vector, which
    // is accepted.
    auto raw = base::json::from_value<std::vector<detail::RawBlock>>(content);
    if (!raw) return std::nullopt;
    std::vector<protocol::ContentBlock> blocks;
    blocks.reserve(raw->size());
    for (detail::RawBlock& b : *raw) blocks.push_back(std::move(b).block());
    return blocks;
  }
  return std::nullopt;
}

std::optional<Event> detail::decode_general(std::string_view line) {
  if (blank(line)) return std::nullopt;
  // The record must fill the whole line; trailing text after the object fails the parse.
  auto parsed = base::json::parse(line, base::json::Extent::kWholeText);
  if (!parsed) return std::nullopt;
  auto record = base::json::from_value<detail::RawRecord>(*parsed);
  if (!record) return std::nullopt;
  // from_value succeeded, so the line is an object or null, and "message",
  // when set, is an object.
  if (!record->message) return std::nullopt;
  const Value& message = *find_key(*parsed, detail::kMessageKey);
  const Value* usage = find_key(message, detail::kUsageKey);
  // A usage that is present but neither null nor an object (an array or a number) refuses the
  // whole record, not just its counts.
  if (usage != nullptr && !usage->is_null() && !usage->is_object()) return std::nullopt;
  if (record->type != detail::kUserType && record->type != detail::kAssistantType) return std::nullopt;
  const Value* content = find_key(message, detail::kContentKey);
  if (content == nullptr) return std::nullopt;
  auto blocks = parse_content(*content);
  if (!blocks) return std::nullopt;

  Event ev;
  protocol::ConversationMessage& m = ev.message;
  m.uuid = std::move(record->uuid);
  m.parent_uuid = std::move(record->parent_uuid);
  m.role = std::move(record->message->role);
  m.model = std::move(record->message->model);
  m.timestamp = std::move(record->timestamp);
  m.content = std::move(*blocks);
  // A null usage leaves `usage` empty, the same as a missing one.
  if (usage != nullptr && usage->is_object()) ev.usage = usage_amounts(*usage);
  return ev;
}

namespace {

// A message the user typed while a turn ran, folded into that turn: an
// "attachment" record of type "queued_command" whose "prompt" is the text.
// It is the user's message as much as a "user" record is.
std::optional<Event> decode_queued_command(std::string_view line) {
  auto parsed = base::json::parse(line, base::json::Extent::kWholeText);
  if (!parsed || !parsed->is_object() || parsed->value("type", "") != kAttachmentType) return std::nullopt;
  const Value* attachment = find_key(*parsed, kAttachmentType);
  if (attachment == nullptr || !attachment->is_object() ||
      attachment->value("type", "") != kQueuedCommandType) {
    return std::nullopt;
  }
  const Value* prompt = find_key(*attachment, kPromptKey);
  if (prompt == nullptr || !prompt->is_string()) return std::nullopt;
  // The prompt goes through parse_content, so it is trimmed and a blank prompt yields no event.
  auto blocks = parse_content(*prompt);
  if (!blocks) return std::nullopt;
  auto record = base::json::from_value<detail::RawRecord>(*parsed);
  if (!record) return std::nullopt;
  Event ev;
  protocol::ConversationMessage& m = ev.message;
  m.uuid = std::move(record->uuid);
  m.parent_uuid = std::move(record->parent_uuid);
  // The role is fixed to "user" whatever the record says; model and usage stay empty.
  m.role = std::string(detail::kUserType);
  m.timestamp = std::move(record->timestamp);
  m.content = std::move(*blocks);
  return ev;
}

}  // namespace

std::optional<Event> decode(std::string_view line) {
  // A substring test spares the full parse for lines that cannot be queued commands; a line that
  // only mentions the word, or fails to decode as one, falls through to the ordinary paths.
  if (line.find(kQueuedCommandType) != std::string_view::npos) {
    if (auto ev = decode_queued_command(line)) return ev;
  }
  Event ev;
  // The scan handles most lines without a JSON tree; when it is unsure (duplicate keys, escapes or
  // numbers it leaves alone, deep nesting) the general reader decides.
  switch (detail::scan_record(line, ev)) {
    case detail::Scan::kEvent: return ev;
    case detail::Scan::kNothing: return std::nullopt;
    default:
      return detail::decode_general(line);
  }
}


}  // namespace ostrel::conversation
