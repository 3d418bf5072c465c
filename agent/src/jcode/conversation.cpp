// Folding engine events into assistant records, and writing them.
#include "jcode/conversation.h"

#include <time.h>

#include <fmt/format.h>

namespace ostrel::jcode {

namespace {

constexpr char kBlockText[] = "text";
constexpr char kBlockThinking[] = "thinking";
constexpr char kBlockToolUse[] = "tool_use";
constexpr char kBlockToolResult[] = "tool_result";

// A tool's input as the record holds it: {} for none, the text itself when
// it is JSON, else the text as a JSON string.
std::string tool_input(const std::string& text) {
  if (text.empty()) return "{}";
  if (auto compact = base::json::compact(text)) return std::move(*compact);
  std::string quoted;
  base::json::write_string(quoted, text);
  return quoted;
}

}  // namespace

std::string rfc3339_nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  time_t tt = system_clock::to_time_t(secs);
  tm utc{};
  gmtime_r(&tt, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  out.push_back('Z');
  return out;
}

Conversation::Conversation(std::string session_id, WallClock clock)
    : session_id_(std::move(session_id)), clock_(std::move(clock)) {}

Conversation::Turn& Conversation::open_turn() {
  if (!cur_) {
    cur_.emplace();
    cur_->uuid = session_id_ + "-" + std::to_string(turn_);
    turn_++;
  }
  return *cur_;
}

void Conversation::close_text(Turn& t) {
  if (t.text_idx < 0) return;
  t.blocks[t.text_idx].text = std::move(t.text_buf);
  t.text_buf.clear();
  t.text_idx = -1;
}

void Conversation::close_thinking(Turn& t) {
  if (t.think_idx < 0) return;
  t.blocks[t.think_idx].text = std::move(t.think_buf);
  t.think_buf.clear();
  t.think_idx = -1;
}

bool Conversation::apply(const Frame& event) {
  const std::string& ev = event.ev;
  // Every payload is read before the turn is touched, so a bad one leaves
  // the turn exactly as it was.
  if (ev == kEvTextDelta) {
    auto p = payload<TextDelta>(event);
    if (!p) return false;
    Turn& t = open_turn();
    if (t.text_idx < 0) {
      t.text_idx = static_cast<int>(t.blocks.size());
      t.blocks.push_back({.type = kBlockText});
      t.text_buf.clear();
    }
    t.text_buf += p->text;
  } else if (ev == kEvReasoningDelta) {
    auto p = payload<TextDelta>(event);
    if (!p) return false;
    Turn& t = open_turn();
    close_text(t);
    if (t.think_idx < 0) {
      t.think_idx = static_cast<int>(t.blocks.size());
      t.blocks.push_back({.type = kBlockThinking});
      t.think_buf.clear();
    }
    t.think_buf += p->text;
  } else if (ev == kEvReasoningDone) {
    if (cur_) close_thinking(*cur_);
  } else if (ev == kEvToolStart) {
    auto p = payload<ToolStart>(event);
    if (!p) return false;
    Turn& t = open_turn();
    close_text(t);
    close_thinking(t);
    t.tool_idx[p->call_id] = t.blocks.size();
    t.tool_buf[p->call_id].clear();
    t.blocks.push_back({.type = kBlockToolUse, .id = p->call_id, .name = p->name});
  } else if (ev == kEvToolInputDelta) {
    auto p = payload<ToolInputDelta>(event);
    if (!p) return false;
    Turn& t = open_turn();
    // An unknown call id gets an input too, but without a tool-use block it
    // never reaches a record.
    t.tool_buf[p->call_id] += p->delta;
  } else if (ev == kEvToolDone) {
    auto p = payload<ToolDone>(event);
    if (!p) return false;
    Turn& t = open_turn();
    close_text(t);
    protocol::ContentBlock result{.type = kBlockToolResult, .tool_use_id = p->call_id};
    base::json::write_string(result.content.text, p->error.empty() ? p->output : p->error);
    t.blocks.push_back(std::move(result));
  } else if (ev == kEvTurnDone) {
    return true;
  }
  return false;
}

std::optional<std::string> Conversation::record() {
  if (!cur_ || cur_->blocks.empty()) return std::nullopt;
  Turn& t = *cur_;
  // Up to date without closing anything. The open blocks lend their buffers
  // for the write instead of copying them: a long turn is written often.
  if (t.text_idx >= 0) std::swap(t.blocks[t.text_idx].text, t.text_buf);
  if (t.think_idx >= 0) std::swap(t.blocks[t.think_idx].text, t.think_buf);
  size_t size = 256;
  for (auto& block : t.blocks) {
    if (block.type == kBlockToolUse) {
      auto it = t.tool_buf.find(block.id);
      block.input.text = tool_input(it == t.tool_buf.end() ? std::string() : it->second);
    }
    size += 64 + block.text.size() + block.input.text.size() + block.content.text.size();
  }

  // Written by hand rather than through a record type so the turn's blocks
  // are serialized where they are, not copied first. Keys in this order:
  // type, uuid, parentUuid, timestamp, message {role, content}.
  std::string out;
  out.reserve(size);
  out += "{\"type\":\"assistant\",\"uuid\":";
  base::json::write_string(out, t.uuid);
  out += ",\"parentUuid\":null,\"timestamp\":";
  base::json::write_string(out, rfc3339_nano(clock_()));
  out += ",\"message\":{\"role\":\"assistant\",\"content\":";
  base::json::append_json(out, t.blocks);
  out += "}}\n";

  if (t.text_idx >= 0) std::swap(t.blocks[t.text_idx].text, t.text_buf);
  if (t.think_idx >= 0) std::swap(t.blocks[t.think_idx].text, t.think_buf);
  return out;
}

SessionConsumer::SessionConsumer(std::string session_id, Conversation conversation, Writer writer)
    : session_id_(std::move(session_id)),
      conversation_(std::move(conversation)),
      writer_(std::move(writer)) {}

base::Status SessionConsumer::handle(const Frame& event) {
  if (event.session_id != session_id_) return {};
  bool done = conversation_.apply(event);
  dirty_ = true;
  if (done) {
    auto written = write();
    conversation_.reset();
    return written;
  }
  if (event.ev == kEvToolDone) return write();
  return {};
}

base::Status SessionConsumer::flush() {
  if (!dirty_) return {};
  return write();
}

base::Status SessionConsumer::write() {
  dirty_ = false;
  auto line = conversation_.record();
  if (!line) return {};
  return writer_(*line);
}

}  // namespace ostrel::jcode
