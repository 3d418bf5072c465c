// Wire forms of the API records: key order, presence rules, round trips.
#include "protocol/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::protocol {
namespace {

using base::json::Extent;
using base::json::from_json;
using base::json::to_json;

// --- Writing -----------------------------------------------------------------

struct WriteCase {
  // Label streamed after a failed expectation, so the failing row can be told apart in the output.
  const char* name;
  // Computed with to_json when the table is built, before any comparison runs.
  std::string got;
  // Compared byte for byte, so key order, escaping and which keys are left out all count.
  std::string want;
};

// Presence rules seen in the rows: an unset kOptionalNull field is written as null, an empty
// kOmitEmpty field is left out, and a kOptionalOmit field is left out only when unset, so a set
// false or 0 is still written.
TEST(ProtocolWrite, WireForms) {
  // parent_uuid stays unset and is written as "parentUuid":null; the empty model is left out; the
  // empty content list is still written, as [].
  ConversationMessage no_parent;
  no_parent.uuid = "u1";
  no_parent.role = "user";
  no_parent.timestamp = "2024-01-01T00:00:00Z";

  // A copy, so both messages share uuid, role and timestamp and differ only in parent, model and
  // blocks.
  ConversationMessage with_parent = no_parent;
  with_parent.parent_uuid = "u0";
  with_parent.model = "m";
  ContentBlock tool;
  tool.type = "tool_use";
  tool.id = "t1";
  tool.name = "Bash";
  // A Raw value is written as JSON, not as a quoted string: it comes out as {"command":"ls"}.
  tool.input = base::json::Raw{"{\"command\":\"ls\"}"};
  // The text block has no id, name, input or content, so only "type" and "text" are written for
  // it.
  with_parent.content = {ContentBlock{.type = "text", .text = "hi"}, tool};

  // ended_at and last_assistant_message stay unset and come out as null; the empty files_touched
  // comes out as []; token_usage writes all four zeros.
  WorkspaceSummary running;
  running.state = "running";
  running.started_at = "2024-01-01T00:00:00Z";
  running.last_activity = "2024-01-01T00:00:05Z";
  running.duration = 5;
  // Copied from running, so duration stays 5 beside an endedAt a minute later: the writer writes
  // fields as they are and derives nothing.
  WorkspaceSummary ended = running;
  ended.state = "exited";
  ended.ended_at = "2024-01-01T00:01:00Z";
  ended.last_assistant_message = "done";
  ended.files_touched = {"a.txt", "b/c.txt"};

  // An empty base_branch is left out, an unset session_id is written as null, and the empty
  // downloads list as [].
  RestoreWorkspaceRequest restore_none{.branch = "b"};
  RestoreWorkspaceRequest restore_some{.branch = "b", .base_branch = "main", .session_id = "s"};
  restore_some.downloads = {{"repo", "https://x/y?a=1&b=2"}};

  // In the invalid UTF-8 row, "\xe2\x82" is a three-byte sequence cut short and yields two U+FFFD,
  // one per byte, while the whole "\xc3\xa9" stays as é.
  const WriteCase cases[] = {
      {"role for a reader keeps writer:false", to_json(PtyServerMessage{.t = "role", .writer = false}),
       R"({"t":"role","writer":false})"},
      {"output 0 keeps seq:0", to_json(PtyServerMessage{.t = "output", .data = "x", .seq = 0}),
       R"({"t":"output","data":"x","seq":0})"},
      {"exit 0 keeps code:0", to_json(PtyServerMessage{.t = "exit", .code = 0}),
       R"({"t":"exit","code":0})"},
      {"pong has only t", to_json(PtyServerMessage{.t = "pong"}), R"({"t":"pong"})"},
      {"no parent is null, no model is left out", to_json(no_parent),
       R"({"t":"message","uuid":"u1","parentUuid":null,"role":"user","timestamp":"2024-01-01T00:00:00Z","content":[]})"},
      {"message with parent, model and blocks", to_json(with_parent),
       R"({"t":"message","uuid":"u1","parentUuid":"u0","role":"user","model":"m","timestamp":"2024-01-01T00:00:00Z","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]})"},
      {"summary while running: nulls and empty list",
       to_json(running),
       R"({"state":"running","startedAt":"2024-01-01T00:00:00Z","endedAt":null,"duration":5,"lastActivity":"2024-01-01T00:00:05Z","tokenUsage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"changedFiles":0,"filesTouched":[],"commitCount":0,"lastAssistantMessage":null})"},
      {"summary after the end", to_json(ended),
       R"({"state":"exited","startedAt":"2024-01-01T00:00:00Z","endedAt":"2024-01-01T00:01:00Z","duration":5,"lastActivity":"2024-01-01T00:00:05Z","tokenUsage":{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"changedFiles":0,"filesTouched":["a.txt","b/c.txt"],"commitCount":0,"lastAssistantMessage":"done"})"},
      {"error body", to_json(ErrorResponse{{"UNAUTHORIZED", "invalid Ostrel token"}}),
       R"({"error":{"code":"UNAUTHORIZED","message":"invalid Ostrel token"}})"},
      {"state event", to_json(WorkspaceStateChanged{.workspace_id = "w", .state = "starting"}),
       R"({"t":"state","workspaceId":"w","state":"starting"})"},
      {"create request omits empty optional texts",
       to_json(CreateWorkspaceRequest{.workspace_id = "w", .branch = "b"}),
       R"({"workspaceId":"w","repoFullName":"","branch":"b","baseBranch":""})"},
      {"local session: every key, booleans false", to_json(LocalSession{.workspace_id = "w"}),
       R"({"workspaceId":"w","name":"","title":"","folder":"","worktree":"","branch":"","baseBranch":"","inPlace":false,"createdAt":"","running":false})"},
      {"restore: no session id is null, empty base branch left out", to_json(restore_none),
       R"({"branch":"b","sessionId":null,"downloads":[]})"},
      {"restore with everything; & escaped in a URL", to_json(restore_some),
       R"({"branch":"b","baseBranch":"main","sessionId":"s","downloads":[{"artifact":"repo","url":"https://x/y?a=1\u0026b=2"}]})"},
      {"escaping of < > & and the separators",
       to_json(ChangedFile{.path = "<a>&\xe2\x80\xa8\xe2\x80\xa9\"\\\n"}),
       R"({"path":"\u003ca\u003e\u0026\u2028\u2029\"\\\n","status":"","additions":0,"deletions":0})"},
      {"invalid UTF-8 becomes U+FFFD, valid multi-byte stays",
       to_json(ChangedFile{.path = "a\xff" "b\xc3\xa9\xe2\x82"}),
       R"({"path":"a\ufffdbé\ufffd\ufffd","status":"","additions":0,"deletions":0})"},
      {"negative and large integers in plain decimal",
       to_json(ChangedFile{.additions = -1, .deletions = INT64_MAX}),
       R"({"path":"","status":"","additions":-1,"deletions":9223372036854775807})"},
      {"pty client message omits empty keys", to_json(PtyClientMessage{.t = "ping"}), R"({"t":"ping"})"},
  };
  // Each row is checked on its own, so one mismatch does not hide the rest.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ProtocolWrite, RawFieldsAreCompactedWhenRead) {
  auto b = from_json<ContentBlock>(
      R"({"type":"tool_result","toolUseId":"t1","content":[ {"type" : "text", "text":"a<b"} ] })",
      Extent::kWholeText);
  // The error's message is shown if reading fails, and the test stops there before touching b's
  // fields.
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->content.text, R"([{"type":"text","text":"a\u003cb"}])");
  EXPECT_EQ(to_json(*b), R"({"type":"tool_result","toolUseId":"t1","content":[{"type":"text","text":"a\u003cb"}]})");
}

// --- Reading -----------------------------------------------------------------

struct ReadCase {
  const char* name;
  const char* text;
  // kWholeText allows only white space after the value; kFirstValue reads the first value and
  // ignores whatever follows it.
  Extent extent;
  // Only whether reading succeeds is checked, not the values read.
  bool ok;
};

// Integer fields take plain decimal within 64 bits only: 80.0 and 8e1 fail, and so does
// 9223372036854775808, one past INT64_MAX. A bare null reads as an empty record.
TEST(ProtocolRead, StrictTypesAndExtent) {
  const ReadCase cases[] = {
      {"plain", R"({"t":"resize","cols":80,"rows":24})", Extent::kWholeText, true},
      {"white space around", " \n{\"t\":\"ping\"}\t\n", Extent::kWholeText, true},
      {"unknown keys ignored", R"({"t":"ping","extra":{"deep":[1,2]}})", Extent::kWholeText, true},
      {"null leaves fields empty", R"({"t":null,"cols":null,"data":null})", Extent::kWholeText, true},
      {"null record", "null", Extent::kWholeText, true},
      {"string for a number", R"({"cols":"80"})", Extent::kWholeText, false},
      {"fraction for an integer", R"({"cols":80.5})", Extent::kWholeText, false},
      {"fraction .0 for an integer", R"({"cols":80.0})", Extent::kWholeText, false},
      {"exponent for an integer", R"({"cols":8e1})", Extent::kWholeText, false},
      {"integer past 64 bits", R"({"cols":9223372036854775808})", Extent::kWholeText, false},
      {"integer far past 64 bits", R"({"cols":123456789012345678901234567890})", Extent::kWholeText, false},
      {"number for a text", R"({"t":1})", Extent::kWholeText, false},
      {"boolean for a text", R"({"t":true})", Extent::kWholeText, false},
      {"array for a record", R"([])", Extent::kWholeText, false},
      {"not JSON", "hello", Extent::kWholeText, false},
      {"empty text", "", Extent::kWholeText, false},
      {"truncated", R"({"t":"ping")", Extent::kWholeText, false},
      {"second value after a whole-text value", R"({"t":"ping"} {})", Extent::kWholeText, false},
      {"garbage after a whole-text value", R"({"t":"ping"}x)", Extent::kWholeText, false},
      {"garbage after the first value of a body", R"({"t":"ping"}x)", Extent::kFirstValue, true},
      {"second value after the first value of a body", R"({"t":"ping"}{"t":1})", Extent::kFirstValue, true},
      {"empty body", "", Extent::kFirstValue, false},
      {"white space only body", "  \n", Extent::kFirstValue, false},
      {"invalid first value of a body", R"({"t":)", Extent::kFirstValue, false},
  };
  for (const auto& c : cases) {
    // Only the reading is tested here; valid() is not applied, so {"t":null,...} passes with empty
    // fields.
    auto r = from_json<PtyClientMessage>(c.text, c.extent);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
}

// Key names match whatever their case, and the unknown "iat" is skipped without error.
TEST(ProtocolRead, KeysIgnoreCaseAndUnknownKeysAreIgnored) {
  auto c = from_json<OstrelTokenClaims>(
      R"({"WORKSPACEID":"a","projectid":"p","ComputerId":"c","userId":"u","EXP":5,"iat":1})",
      Extent::kWholeText);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->workspace_id, "a");
  EXPECT_EQ(c->project_id, "p");
  EXPECT_EQ(c->computer_id, "c");
  EXPECT_EQ(c->exp, 5);

}

// null for an optional text gives an unset value, and null for a list gives an empty list.
TEST(ProtocolRead, NullsAndOptionals) {
  auto r = from_json<RestoreWorkspaceRequest>(
      R"({"branch":"b","sessionId":null,"downloads":null})", Extent::kFirstValue);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->session_id.has_value());
  EXPECT_TRUE(r->downloads.empty());

  // "branch" is missing and the read still succeeds with it empty; an empty text for sessionId is
  // present, unlike null.
  auto s = from_json<RestoreWorkspaceRequest>(R"({"sessionId":"","downloads":[{"artifact":"a","url":"u"}]})",
                                              Extent::kFirstValue);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->session_id.has_value());  // present though empty
  EXPECT_EQ(*s->session_id, "");
  ASSERT_EQ(s->downloads.size(), 1u);
  EXPECT_EQ(s->downloads[0].url, "u");

  // A wrong type deep inside a list makes the whole record unreadable.
  EXPECT_FALSE(from_json<ArchiveWorkspaceRequest>(R"({"uploads":[{"artifact":1}]})", Extent::kFirstValue));
}

// The byte 0xFF is not valid UTF-8 and is replaced on reading by U+FFFD, the bytes EF BF BD.
TEST(ProtocolRead, InvalidUtf8InInputIsReplaced) {
  auto r = from_json<PtyClientMessage>("{\"t\":\"input\",\"data\":\"a\xff" "b\"}", Extent::kWholeText);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, "a\xef\xbf\xbd" "b");
}

// --- Terminal client messages ------------------------------------------------

TEST(PtyClientMessageValid, Table) {
  struct Case {
    const char* text;
    bool valid;
  };
  // "ping" ignores its sizes, so cols -4 passes. A resize without rows reads rows as 0 and fails.
  // 65536 is one past kMaxTerminalSize. "Resize" and "PING" fail because "t" is compared exactly.
  // {} leaves "t" empty, and "output" is a server message, so both are invalid.
  const Case cases[] = {
      {R"({"t":"ping"})", true},
      {R"({"t":"ping","cols":-4})", true},
      {R"({"t":"input"})", true},
      {R"({"t":"input","data":"ls\r"})", true},
      {R"({"t":"resize","cols":80,"rows":24})", true},
      {R"({"t":"resize","cols":1,"rows":65535})", true},
      {R"({"t":"resize","cols":80,"rows":0})", false},
      {R"({"t":"resize","cols":80})", false},
      {R"({"t":"resize","cols":-1,"rows":24})", false},
      {R"({"t":"resize","cols":65536,"rows":24})", false},
      {R"({"t":"Resize","cols":80,"rows":24})", false},
      {R"({"t":"PING"})", false},
      {R"({"t":""})", false},
      {R"({})", false},
      {R"({"t":"output"})", false},
  };
  for (const auto& c : cases) {
    auto m = from_json<PtyClientMessage>(c.text, Extent::kWholeText);
    // Every row is well-formed JSON, so a failure here means reading broke, not valid(), and the
    // row's text names it.
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->valid(), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace ostrel::protocol
