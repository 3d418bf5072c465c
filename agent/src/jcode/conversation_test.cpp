// Translation of engine events into transcript records.
#include "jcode/conversation.h"

#include <gtest/gtest.h>

namespace ostrel::jcode {
namespace {

using Value = base::json::Value;
using std::chrono::system_clock;

// 2026-01-02T03:04:05.12Z
system_clock::time_point fixed_time() {
  // Used as the WallClock, so every record's timestamp is this instant; rfc3339_nano turns the 120
  // ms into nanos 120000000, formats "120000000" and trims it to ".12".
  return system_clock::from_time_t(1767323045) + std::chrono::milliseconds(120);
}

// A line that fails to decode fails the test but still yields an empty Frame, whose empty kind and
// session id match nothing, so the test carries on.
Frame event(const std::string& json) {
  auto f = decode_frame(json);
  EXPECT_TRUE(f) << json;
  return f.value_or(Frame{});
}

// Events of session "s", written compactly: {"ev":..., more...}.
Frame ev(std::string_view kind, Value more = Value::object()) {
  // Every helper event belongs to session "s", the one the conversations and the consumer below
  // are built with.
  Value v{{"ev", kind}, {"session_id", "s"}};
  v.update(more);
  return event(v.dump());
}

// Each record must end in a line feed; the rest is parsed as one whole JSON value so tests can
// compare fields rather than bytes.
Value parse_line(const std::string& line) {
  EXPECT_EQ(line.back(), '\n');
  auto v = base::json::parse(line, base::json::Extent::kWholeText);
  EXPECT_TRUE(v) << line;
  return v.value_or(Value());
}

TEST(Rfc3339NanoTest, TrimsTheFraction) {
  auto t = system_clock::from_time_t(1767323045);
  EXPECT_EQ(rfc3339_nano(t), "2026-01-02T03:04:05Z");
  EXPECT_EQ(rfc3339_nano(t + std::chrono::milliseconds(120)), "2026-01-02T03:04:05.12Z");
  // Five nanoseconds formats as "000000005", which has no trailing zeros to trim, so all nine
  // digits stay.
  EXPECT_EQ(rfc3339_nano(t + std::chrono::nanoseconds(5)), "2026-01-02T03:04:05.000000005Z");
}

TEST(ConversationTest, RecordLineBytes) {
  Conversation conv("s", fixed_time);
  // No event has opened a turn, so cur_ is empty and record gives nullopt.
  EXPECT_FALSE(conv.record());  // no turn yet
  conv.apply(ev("tool_start", {{"call_id", "c1"}, {"name", "bash"}}));
  // The input arrives split mid-object with loose spacing; record compacts the joined buffer,
  // which is why the expected input has no spaces.
  conv.apply(ev("tool_input_delta", {{"call_id", "c1"}, {"delta", R"({ "cmd" :)"}}));
  conv.apply(ev("tool_input_delta", {{"call_id", "c1"}, {"delta", R"( "a<b" })"}}));
  // Nothing was open when the tool started, so this text opens a new block after the tool_use
  // block.
  conv.apply(ev("text_delta", {{"text", "done"}}));
  EXPECT_EQ(conv.record(),
            R"({"type":"assistant","uuid":"s-0","parentUuid":null,"timestamp":"2026-01-02T03:04:05.12Z",)"
            R"("message":{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"bash",)"
            R"("input":{"cmd":"a\u003cb"}},{"type":"text","text":"done"}]}})"
            "\n");
}

// Records made part-way through a turn leave the open blocks growing.
TEST(ConversationTest, RecordsPartWayThroughTheTurn) {
  Conversation conv("s", fixed_time);
  // Each call parses the record and writes its content back out compactly; record swaps the open
  // buffers in and back out, so later deltas keep growing the same blocks.
  auto content = [&] {
    std::string out;
    base::json::write_value(out, parse_line(conv.record().value())["message"]["content"]);
    return out;
  };
  conv.apply(ev("reasoning_delta", {{"text", "r1"}}));
  EXPECT_EQ(content(), R"([{"type":"thinking","text":"r1"}])");
  conv.apply(ev("reasoning_delta", {{"text", "r2"}}));
  conv.apply(ev("text_delta", {{"text", "t1"}}));
  EXPECT_EQ(content(), R"([{"type":"thinking","text":"r1r2"},{"type":"text","text":"t1"}])");
  conv.apply(ev("text_delta", {{"text", "t2"}}));
  EXPECT_EQ(content(), R"([{"type":"thinking","text":"r1r2"},{"type":"text","text":"t1t2"}])");
  // think_idx still points at the first block, so "r3" joins that thinking block, while the text
  // block closes with "t1t2".
  conv.apply(ev("reasoning_delta", {{"text", "r3"}}));  // closes the text block
  // text_idx is -1 after the close, so "u" starts a third block at the end rather than joining
  // "t1t2".
  conv.apply(ev("text_delta", {{"text", "u"}}));
  EXPECT_EQ(content(),
            R"([{"type":"thinking","text":"r1r2r3"},{"type":"text","text":"t1t2"},{"type":"text","text":"u"}])");
}

TEST(ConversationTest, EventsFoldIntoBlocks) {
  struct Case {
    std::string name;
    std::vector<Frame> events;
    // An empty content means the case expects record to give nullopt.
    std::string content;  // the record's "content" as compact JSON, "" = no record
  };
  auto text = [](std::string t) { return ev("text_delta", {{"text", t}}); };
  auto think = [](std::string t) { return ev("reasoning_delta", {{"text", t}}); };
  auto tool = [](std::string id) { return ev("tool_start", {{"call_id", id}, {"name", "bash"}}); };
  auto input = [](std::string id, std::string d) { return ev("tool_input_delta", {{"call_id", id}, {"delta", d}}); };
  auto done = [](std::string id, std::string out, std::string err) {
    return ev("tool_done", {{"call_id", id}, {"name", "bash"}, {"output", out}, {"error", err}});
  };
  std::vector<Case> cases = {
      {"word split across deltas", {text("hel"), text("lo")}, R"([{"type":"text","text":"hello"}])"},
      {"thinking stays open under text, then takes more and closes the text",
       {think("a"), text("x"), think("b"), text("y")},
       R"([{"type":"thinking","text":"ab"},{"type":"text","text":"x"},{"type":"text","text":"y"}])"},
      {"reasoning_done closes the thinking block",
       {think("a"), ev("reasoning_done"), think("b")},
       R"([{"type":"thinking","text":"a"},{"type":"thinking","text":"b"}])"},
      {"tool without input", {tool("c1")}, R"([{"type":"tool_use","id":"c1","name":"bash","input":{}}])"},
      {"input from deltas, JSON split mid-token",
       {tool("c1"), input("c1", R"({"pa)"), input("c1", R"(th": "a.txt",  "n":1})")},
       R"([{"type":"tool_use","id":"c1","name":"bash","input":{"path":"a.txt","n":1}}])"},
      {"input that is not JSON becomes a string",
       {tool("c1"), input("c1", "ls "), input("c1", "-la")},
       R"([{"type":"tool_use","id":"c1","name":"bash","input":"ls -la"}])"},
      {"input of an unknown call reaches nothing", {text("t"), input("c9", "{}")},
       R"([{"type":"text","text":"t"}])"},
      {"tool start closes text and thinking",
       {think("r"), text("a"), tool("c1"), text("b")},
       R"([{"type":"thinking","text":"r"},{"type":"text","text":"a"},)"
       R"({"type":"tool_use","id":"c1","name":"bash","input":{}},{"type":"text","text":"b"}])"},
      {"tool result: the error wins over the output", {tool("c1"), done("c1", "out", "boom")},
       R"([{"type":"tool_use","id":"c1","name":"bash","input":{}},{"type":"tool_result","toolUseId":"c1","content":"boom"}])"},
      {"tool result: the output, even empty", {done("c1", "ok\n", ""), done("c2", "", "")},
       R"([{"type":"tool_result","toolUseId":"c1","content":"ok\n"},{"type":"tool_result","toolUseId":"c2","content":""}])"},
      {"tool result closes text but not thinking",
       {think("a"), text("t"), done("c1", "o", ""), think("b"), text("u")},
       R"([{"type":"thinking","text":"ab"},{"type":"text","text":"t"},)"
       R"({"type":"tool_result","toolUseId":"c1","content":"o"},{"type":"text","text":"u"}])"},
      {"a payload that does not decode changes nothing",
       {text("a"), event(R"({"ev":"text_delta","session_id":"s","text":5})"),
        event(R"({"ev":"tool_start","session_id":"s","call_id":["c"]})")},
       R"([{"type":"text","text":"a"}])"},
      {"bad payload and unknown kinds open no turn",
       {event(R"({"ev":"text_delta","session_id":"s","text":{}})"), ev("status", {{"text", "x"}}),
        ev("reasoning_done")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv("s", fixed_time);
    // No case includes turn_done, so apply returns false for every event, including ones it
    // rejects or ignores.
    for (const auto& e : c.events) EXPECT_FALSE(conv.apply(e));
    auto line = conv.record();
    if (c.content.empty()) {
      EXPECT_FALSE(line);
      continue;
    }
    ASSERT_TRUE(line);
    std::string content;
    base::json::write_value(content, parse_line(*line)["message"]["content"]);
    EXPECT_EQ(content, c.content);
  }
}

TEST(SessionConsumerTest, WritesAtToolDoneAndTurnDoneWithTurnNumbers) {
  std::vector<std::string> written;
  base::Status next = {};
  SessionConsumer consumer("s", Conversation("s", fixed_time), [&](std::string_view line) {
    // A failing status is returned before the line is kept, so written holds only the lines that
    // succeeded.
    if (!next) return next;
    written.emplace_back(line);
    return next;
  });
  auto uuids = [&] {
    std::vector<std::string> out;
    for (const auto& l : written) out.push_back(parse_line(l)["uuid"]);
    return out;
  };

  // text_delta is neither tool_done nor turn_done, so nothing is written yet, but the consumer is
  // marked dirty.
  ASSERT_TRUE(consumer.handle(ev("text_delta", {{"text", "a"}})));
  EXPECT_TRUE(written.empty());
  EXPECT_TRUE(consumer.dirty());
  // Another session's event changes nothing.
  ASSERT_TRUE(consumer.handle(event(R"({"ev":"turn_done","session_id":"other"})")));
  EXPECT_TRUE(written.empty());

  // The first line of turn s-0 is written here, holding only the text block.
  ASSERT_TRUE(consumer.flush());
  EXPECT_FALSE(consumer.dirty());
  ASSERT_TRUE(consumer.flush());  // nothing new: nothing written
  // tool_done writes the second line and turn_done the third; the last holds two blocks, the text
  // and the tool_result.
  ASSERT_TRUE(consumer.handle(ev("tool_done", {{"call_id", "c"}, {"output", "o"}})));
  ASSERT_TRUE(consumer.handle(ev("turn_done")));
  EXPECT_EQ(uuids(), (std::vector<std::string>{"s-0", "s-0", "s-0"}));
  EXPECT_EQ(parse_line(written.back())["message"]["content"].size(), 2u);
  // write already cleared dirty_ and reset emptied the turn, so there is nothing to write.
  ASSERT_TRUE(consumer.flush());  // the turn ended: nothing to write
  EXPECT_EQ(written.size(), 3u);

  // A failed write is answered; the next one repeats the whole turn.
  next = base::fail("disk full");
  // This opens turn s-1, since turn_ advanced to 1 when s-0 opened.
  ASSERT_TRUE(consumer.handle(ev("text_delta", {{"text", "b"}})));
  // dirty_ is cleared before the writer runs, so the failure is only reported through this status
  // and nothing retries on its own.
  auto failed = consumer.handle(ev("tool_done", {{"call_id", "c"}, {"output", "o"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  next = {};
  // The turn_done record repeats the whole turn, so the text block and tool_result lost in the
  // failed write reach the transcript.
  ASSERT_TRUE(consumer.handle(ev("turn_done")));
  EXPECT_EQ(uuids().back(), "s-1");
  EXPECT_EQ(parse_line(written.back())["message"]["content"].size(), 2u);
  // turn_done of an empty turn writes nothing and opens no turn.
  ASSERT_TRUE(consumer.handle(ev("turn_done")));
  ASSERT_TRUE(consumer.handle(ev("text_delta", {{"text", "c"}})));
  ASSERT_TRUE(consumer.handle(ev("turn_done")));
  EXPECT_EQ(uuids().back(), "s-2");
}

}  // namespace
}  // namespace ostrel::jcode
