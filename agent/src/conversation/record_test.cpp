// The fast record scan against the general reader, lines it skips, and the
// messages that come as attachments.
#include "conversation/record_scan.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/json.h"

namespace ostrel::conversation {
namespace {

// How an event reads on the wire, with its usage, for comparing two readers.
std::string show(const std::optional<Event>& ev) {
  // Both readers declining a line show as "nothing", so they compare equal. Otherwise the message
  // is written with to_json, and the usage is appended only when present, so an event that carries
  // usage never matches one that lacks it.
  if (!ev) return "nothing";
  std::string s = base::json::to_json(ev->message);
  if (ev->usage) s += " usage=" + base::json::to_json(*ev->usage);
  return s;
}

// The doubled braces are fmt's escapes for literal braces; the single {} is where the message JSON
// goes. The record around it always has type "assistant", uuid "u" and timestamp "ts", so only the
// message differs between lines.
std::string with_message(std::string_view message) {
  return fmt::format(R"({{"type":"assistant","uuid":"u","timestamp":"ts","message":{}}})", message);
}

// The role is fixed to "assistant", so only the content value varies from line to line.
std::string with_content(std::string_view content) {
  return with_message(fmt::format(R"({{"role":"assistant","content":{}}})", content));
}

// The content is fixed to "hi", so each line differs only in its usage value.
std::string with_usage(std::string_view usage) {
  return with_message(fmt::format(R"({{"role":"assistant","content":"hi","usage":{}}})", usage));
}

// The brackets wrap a 0 under key "x", which the record never reads; deep(2), for example, yields
// "x":[[0]]. This tests nesting depth in a value that is skipped rather than decoded.
std::string deep(int levels) {
  return fmt::format(R"({{"type":"user","uuid":"u","x":{}0{},"message":{{"role":"user","content":"hi"}}}})",
                     std::string(levels, '['), std::string(levels, ']'));
}

// The fast reader must give what the general one gives, on the lines it takes
// on and on the lines it hands over alike.
TEST(RecordScanTest, AgreesWithTheGeneralReader) {
  // The list mixes ordinary records with repeated keys, keys in other letter cases, numbers
  // outside the usual forms, bad escapes, bytes that are not UTF-8, broken JSON and a deeply
  // nested value. Both readers must agree on each line, whether it yields an event or not.
  const std::string lines[] = {
      // Ordinary records.
      R"({"parentUuid":null,"type":"user","message":{"role":"user","content":"hello"},"uuid":"a","timestamp":"t"})",
      R"({"type":"assistant","uuid":"b","parentUuid":"a","message":{"id":"m","role":"assistant","model":"x",)"
      R"("content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"Bash",)"
      R"("input":{"command":"ls -la","timeout":120000,"flags":[true,false,null,-3,0]}}],)"
      R"("usage":{"input_tokens":1,"output_tokens":2,"service_tier":"standard","cache_creation":{"a":1}}}})",
      R"( { "type" : "user" , "uuid" : "c" , "message" : { "role" : "user" , "content" : [ ] } } )",
      // Escapes and characters that are written back escaped.
      with_content(R"("caf\u00e9 \ud83d\ude00 \/ \" \\ \b\f\n\r\t \u0000 <a&b> é  ")"),
      with_content(R"([{"type":"tool_result","toolUseId":"t1","content":"x\u2028y <&> \u003c\/p>"}])"),
      with_content(R"([{"type":"tool_result","content":[{"type":"text","text":"\ud83d\ude00 \u0001"}],"is_error":true}])"),
      with_content(R"([{"type":"tool_result","tool_use_id":"t2","toolUseId":"t1"}])"),
      with_content(R"([{"type":"tool_result","toolUseId":"","TOOL_USE_ID":"t2"}])"),
      with_content(R"([{"type":"tool_result","tool_use_id":"t1","tool_use_id":"t2"}])"),
      with_content(R"([{"type":"tool_result","tool_use_id":7}])"),
      with_content(R"([{"type":"tool_use","input":{"cmd":"a\n\tb \"q\" \\ c\r","e":"\u00e9\b"}}])"),
      with_content(R"([{"type":"tool_use","input":{"Path":"a","path":"b"}}])"),
      with_content(R"([{"type":"tool_use","input":{"n":1.5,"e":1e3,"big":12345678901234567890,"m":-0}}])"),
      with_content(R"([{"type":"text","text":null,"id":null,"input":null,"content":null}])"),
      with_content(R"([null])"),
      with_content(R"(["text"])"),
      with_content(R"([{"type":5}])"),
      with_content("null"),
      with_content("{}"),
      with_content("12"),
      with_content(R"("   ")"),
      with_content(R"("\u00a0 x \u3000")"),
      // Keys in other letter cases, and repeated ones.
      R"({"TYPE":"user","Uuid":"a","PARENTUUID":"p","Message":{"ROLE":"user","Content":"x"}})",
      R"({"type":"user","Type":"summary","uuid":"a","message":{"role":"user","content":"x"}})",
      R"({"type":"summary","type":"user","uuid":"a","message":{"role":"user","content":"x"}})",
      R"({"type":"user","uuid":"a","message":{"role":"user","content":"x","Content":"y"}})",
      with_content(R"([{"type":"text","text":"a","Text":"b"}])"),
      // Usage in all its forms.
      with_usage("null"),
      with_usage("{}"),
      with_usage(R"({"input_tokens":9223372036854775807,"output_tokens":-4})"),
      with_usage(R"({"input_tokens":18446744073709551615,"output_tokens":1e2,"cache_read_input_tokens":2.5})"),
      with_usage(R"({"input_tokens":"7","output_tokens":true,"cache_creation_input_tokens":[1]})"),
      with_usage(R"({"input_tokens":1,"Input_Tokens":2})"),
      with_usage("[]"),
      with_usage("0"),
      // Records that are not messages, and broken lines.
      R"({"type":"summary","summary":"s","leafUuid":"x"})",
      R"({"type":"user","uuid":"a"})",
      R"({"type":"user","uuid":"a","message":null})",
      R"({"type":"user","uuid":"a","message":[]})",
      R"({"type":"user","uuid":7,"message":{"role":"user","content":"x"}})",
      R"({"type":"user","uuid":"a","message":{"role":"user","content":"x"}} x)",
      R"({"type":"user","uuid":"a","message":{"role":"user","content":"x"},})",
      R"({"type":"user","uuid":"a","message":{"role":"user","content":"x\u12"}})",
      R"({"type":"user","uuid":"a","message":{"role":"user","content":"x\ud800"}})",
      R"({"type":"user","uuid":"a","message":{"role":"user","content":"tab	inside"}})",
      R"({"type":"user","uuid":"a","n":01,"message":{"role":"user","content":"x"}})",
      R"({"type":"user","uuid":"a","n":-,"message":{"role":"user","content":"x"}})",
      R"({"type":"user","uuid":"a","b":tru,"message":{"role":"user","content":"x"}})",
      "{\"type\":\"user\",\"uuid\":\"a\",\"message\":{\"role\":\"user\",\"content\":\"bad \xff byte\"}}",
      "{\"type\":\"user\",\"uuid\":\"a\",\"x\":\"\xc3\",\"message\":{\"role\":\"user\",\"content\":\"x\"}}",
      "null",
      "[]",
      "{",
      "",
      deep(150),
  };
  // Each line goes through decode, the reader under test, and through decode_general alone. The
  // comparison is on the written form from show, not on the event structs themselves.
  for (const auto& line : lines) {
    // The trace is cut to 200 characters so that a long line, such as deep(150), still leaves
    // readable failure output.
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_EQ(show(decode(line)), show(detail::decode_general(line)));
  }
}

// The coding agent names the call a result answers "tool_use_id", the wire
// and our own records "toolUseId": both are read, the event carries the
// wire's key.
TEST(RecordScanTest, ToolResultsKeepTheIdOfTheirCall) {
  // Each case pairs a content array with the id that the single resulting block must carry.
  struct Case {
    std::string blocks;
    std::string id;
  } cases[] = {
      {R"([{"tool_use_id":"toolu_1","type":"tool_result","content":"hi","is_error":false}])", "toolu_1"},
      {R"([{"type":"tool_result","toolUseId":"toolu_2","content":"hi"}])", "toolu_2"},
      {R"([{"type":"tool_result","tool_use_id":"toolu_3","toolUseId":"toolu_4"}])", "toolu_4"},
      {R"([{"type":"tool_result","toolUseId":"","tool_use_id":"toolu_5"}])", "toolu_5"},
  };
  // The third case sets both spellings, and toolUseId wins ("toolu_4"). In the fourth, toolUseId
  // is empty, so the snake spelling is used ("toolu_5"). This follows block() taking toolUseId
  // only when it is set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    const std::string line = fmt::format(
        R"({{"type":"user","uuid":"u","message":{{"role":"user","content":{}}}}})", c.blocks);
    // Both readers are held to the same checks in the same loop body.
    for (const auto& ev : {decode(line), detail::decode_general(line)}) {
      ASSERT_TRUE(ev.has_value());
      ASSERT_EQ(ev->message.content.size(), 1u);
      EXPECT_EQ(ev->message.content[0].tool_use_id, c.id);
      // The written form must name the id under "toolUseId" and never contain "tool_use_id",
      // whichever spelling the line used.
      std::string wire = base::json::to_json(ev->message);
      EXPECT_NE(wire.find(R"("toolUseId":")" + c.id + '"'), std::string::npos) << wire;
      EXPECT_EQ(wire.find("tool_use_id"), std::string::npos) << wire;
    }
  }
}

// Deeply nested values would exhaust the stack of the general reader.
TEST(RecordScanTest, LinesNestedTooDeeplyAreSkipped) {
  // The name holds brackets inside a string to show that they are not counted as nesting.
  auto line = [](size_t levels) {
    return with_content(fmt::format(R"([{{"type":"tool_use","name":"[[[","input":{}{}}}])",
                                    std::string(levels, '['), std::string(levels, ']')));
  };
  // Four levels around the input; the brackets in the name do not count.
  EXPECT_TRUE(decode(line(base::json::kMaxDepth - 4)).has_value());
  // Trace: kMaxDepth - 4 brackets plus the four enclosing levels makes exactly kMaxDepth and is
  // read. kMaxDepth - 3 brackets makes kMaxDepth + 1, and the line is skipped.
  EXPECT_FALSE(decode(line(base::json::kMaxDepth - 3)).has_value());
  // Far past the limit, the line must still come back as no event rather than failing.
  EXPECT_FALSE(decode(line(200'000)).has_value());
  EXPECT_FALSE(decode(deep(100'000)).has_value()) << "also in a key that is not read";
}

// The speed of reading rests on ordinary records never reaching the general reader.
TEST(RecordScanTest, OrdinaryRecordsAreReadByTheScannerAlone) {
  // These lines follow real records, with many keys that are never read (isSidechain, cwd,
  // requestId, toolUseResult), thinking blocks, a summary and a system record.
  const std::string lines[] = {
      R"({"parentUuid":"a","isSidechain":false,"userType":"external","cwd":"/w","sessionId":"s","version":"1.0",)"
      R"("message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)"
      R"({"type":"thinking","thinking":"plan\nmore","signature":"c2ln"},{"type":"text","text":"Done."},)"
      R"({"type":"tool_use","id":"toolu_1","name":"Edit","input":{"file_path":"/w/a.go","old_string":"x\ty",)"
      R"("new_string":"y","replace_all":false}}],"stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":4,"cache_creation_input_tokens":10,"cache_read_input_tokens":20,)"
      R"("output_tokens":30,"service_tier":"standard","server_tool_use":{"web_search_requests":0}}},)"
      R"("requestId":"req_1","type":"assistant","uuid":"b","timestamp":"2026-01-02T03:04:05.678Z"})",
      R"({"parentUuid":"b","type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1",)"
      R"("type":"tool_result","content":"line 1\nline \"2\" <tag> é\u00e9"}]},"uuid":"c","timestamp":"t",)"
      R"("toolUseResult":{"stdout":"x","stderr":"","interrupted":false}})",
      R"({"type":"summary","summary":"Fixing tests","leafUuid":"c"})",
      R"({"parentUuid":null,"type":"system","content":"info","level":"info","uuid":"d","timestamp":"t"})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 120));
    // A fresh event is used for each line. Only the Scan result is checked here; kEvent and
    // kNothing both pass.
    Event ev;
    // kUnsure would mean handing the line to the general reader, which is the slow path this test
    // guards against.
    EXPECT_NE(detail::scan_record(line, ev), detail::Scan::kUnsure);
  }
}

// A message typed while a turn ran, folded into the turn, is the user's
// message; claude's other attachments and its queue bookkeeping are not.
TEST(RecordTest, AMessageFoldedIntoARunningTurnIsAUserMessage) {
  // A queued_command attachment with a prompt becomes a user message. It takes the record's uuid,
  // parentUuid and timestamp, and its prompt becomes a single text block.
  auto folded = decode(
      R"({"parentUuid":"p","attachment":{"type":"queued_command","prompt":"note C","commandMode":"prompt"},)"
      R"("type":"attachment","uuid":"q","timestamp":"t"})");
  // The expected form has role "user" even though the record's type is "attachment".
  EXPECT_EQ(show(folded),
            R"({"t":"message","uuid":"q","parentUuid":"p","role":"user","timestamp":"t",)"
            R"("content":[{"type":"text","text":"note C"}]})");
  // None of these yields an event. The first is an attachment of another type whose prompt merely
  // reads "queued_command". The second is a queued_command whose prompt is only spaces. The third
  // is a queue-operation record whose content mentions queued_command.
  for (const char* line : {
           R"({"attachment":{"type":"date","prompt":"queued_command"},"type":"attachment","uuid":"x"})",
           R"({"attachment":{"type":"queued_command","prompt":"  "},"type":"attachment","uuid":"x"})",
           R"({"type":"queue-operation","operation":"enqueue","content":"queued_command"})",
       }) {
    EXPECT_EQ(show(decode(line)), "nothing") << line;
  }
}

}  // namespace
}  // namespace ostrel::conversation
