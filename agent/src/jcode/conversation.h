// Translation of the engine's events into the coding agent's transcript form.
// A Conversation folds the events of one turn into one assistant record; a
// SessionConsumer writes that record as a line of the engine transcript.
//
// Every line of a turn carries the turn's uuid ("<engine session id>-<turn>",
// turns counted from 0) and repeats the whole turn so far, so the last line
// of a uuid is the turn as it stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jcode/wire.h"
#include "protocol/protocol.h"

namespace ostrel::jcode {

// Event kinds that change a turn; any other kind changes nothing.
inline constexpr std::string_view kEvTextDelta = "text_delta";
inline constexpr std::string_view kEvReasoningDelta = "reasoning_delta";
inline constexpr std::string_view kEvReasoningDone = "reasoning_done";
inline constexpr std::string_view kEvToolStart = "tool_start";
inline constexpr std::string_view kEvToolInputDelta = "tool_input_delta";
inline constexpr std::string_view kEvToolDone = "tool_done";
inline constexpr std::string_view kEvTurnDone = "turn_done";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros (and a
// fraction of zero) left out: "2026-01-02T03:04:05.5Z".
std::string rfc3339_nano(std::chrono::system_clock::time_point t);

class Conversation {
 public:
  Conversation(std::string session_id, WallClock clock);

  // Folds one event into the current turn (opening one when needed); true
  // for "turn_done". A payload that cannot be read changes nothing.
  bool apply(const Frame& event);
  // The record line (JSON and a line feed) for the current turn; nothing
  // between turns or while the turn has no block.
  std::optional<std::string> record();
  // Ends the current turn; the next event opens a new one.
  void reset() { cur_.reset(); }

 private:
  struct Turn {
    std::string uuid;
    std::vector<protocol::ContentBlock> blocks;
    // Open blocks grow here; a record borrows the buffer, and the block takes
    // it over when it closes.
    std::string text_buf;
    int text_idx = -1;
    std::string think_buf;
    int think_idx = -1;
    std::map<std::string, std::string> tool_buf;  // call id -> input so far
    std::map<std::string, size_t> tool_idx;       // call id -> its tool-use block
  };

  Turn& open_turn();
  static void close_text(Turn& t);
  static void close_thinking(Turn& t);

  const std::string session_id_;
  const WallClock clock_;
  int64_t turn_ = 0;  // number of the next turn
  std::optional<Turn> cur_;
};

class SessionConsumer {
 public:
  // Writes one whole record line; the consumer calls it once per record.
  using Writer = std::function<base::Status(std::string_view line)>;

  SessionConsumer(std::string session_id, Conversation conversation, Writer writer);

  // Applies an event of this consumer's session (others are ignored); writes
  // the record at "tool_done" and at "turn_done", which also ends the turn.
  base::Status handle(const Frame& event);
  // Writes the record when events arrived since it was last written.
  base::Status flush();
  bool dirty() const { return dirty_; }

 private:
  base::Status write();

  const std::string session_id_;
  Conversation conversation_;
  Writer writer_;
  bool dirty_ = false;
};

}  // namespace ostrel::jcode
