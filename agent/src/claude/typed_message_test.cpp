// Transcript records as the real `claude` writes them for a typed message,
// and records that only look like one.
#include "claude/typed_message.h"

#include <gtest/gtest.h>

namespace ostrel::claude {
namespace {

TEST(TypedMessageTest, RecordsOfTheMessageAndRecordsThatAreNot) {
  const std::string paste =
      R"({"type":"user","message":{"role":"user","content":"\n\n<pasted_content id=\"ca0c\">\nrow 0\nrow 1\n</pasted_content id=\"ca0c\">\n"}})";
  struct Case {
    const char* name;
    std::string line;
    std::string message;
    bool records;
  } cases[] = {
      {"typed text", R"({"type":"user","message":{"role":"user","content":"hello there"}})", "hello there", true},
      {"text blocks", R"({"type":"user","message":{"content":[{"type":"text","text":"hello there"}]}})",
       "hello there", true},
      {"another text", R"({"type":"user","message":{"content":"hello"}})", "hello there", false},
      {"bracketed paste", paste, "row 0\nrow 1", true},
      {"paste with CR line ends", paste, "row 0\r\nrow 1", true},
      {"a tab stored as spaces", R"({"type":"user","message":{"content":"a    b  c"}})", "a\tb  c", true},
      {"other words", R"({"type":"user","message":{"content":"a    b  c"}})", "ab c", false},
      {"queued", R"({"type":"queue-operation","operation":"enqueue","content":"note C"})", "note C", true},
      {"a paste queued",
       R"({"type":"queue-operation","operation":"enqueue","content":"<pasted_content id=\"140b\">\nrow 0\nrow 1\n</pasted_content id=\"140b\">"})",
       "row 0\nrow 1", true},
      {"taken off the queue", R"({"type":"queue-operation","operation":"remove","content":"note C"})", "note C",
       false},
      {"folded into a running turn",
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"note C"}})", "note C", true},
      {"other attachment", R"({"type":"attachment","attachment":{"type":"date","prompt":"note C"}})", "note C",
       false},
      {"a tool's result",
       R"({"type":"user","message":{"content":[{"tool_use_id":"t","type":"tool_result","content":"x"},{"type":"text","text":"x"}]}})",
       "x", false},
      {"the assistant", R"({"type":"assistant","message":{"content":"hello"}})", "hello", false},
      {"shell command", R"({"type":"user","message":{"content":"<bash-input>touch x</bash-input>"}})", "!touch x",
       true},
      {"claude's command",
       R"({"type":"user","message":{"content":"<command-name>/clear</command-name>\n  <command-message>clear</command-message>"}})",
       "/clear", true},
      {"another command", R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})",
       "/cle", false},
      {"not JSON", "hello there", "hello there", false},
  };
  for (const Case& c : cases) EXPECT_EQ(records_message(c.line, c.message), c.records) << c.name;
}

TEST(TypedMessageTest, UnwrapsEveryPastedBlock) {
  EXPECT_EQ(unwrap_pasted("a <pasted_content id=\"1\">\nx\n</pasted_content id=\"1\"> b "
                          "<pasted_content id=\"2\">y</pasted_content id=\"2\">"),
            "a x b y");
  // An unclosed block is left as it is.
  EXPECT_EQ(unwrap_pasted("<pasted_content id=\"1\">\nx"), "<pasted_content id=\"1\">\nx");
}

}  // namespace
}  // namespace ostrel::claude
