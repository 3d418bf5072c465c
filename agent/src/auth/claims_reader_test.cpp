// The fast claims reader against the general JSON reader, case by case.
#include "auth/claims_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel::auth {
namespace {

// The fast reader must agree with the general record reader on every input.
TEST(ReadClaims, AgreesWithTheRecordReader) {
  std::vector<std::string> cases = {
      R"({"workspaceId":"w","projectId":"p","computerId":"c","userId":"u","exp":5})",
      R"({"WORKSPACEID":"w","projectid":"p","ComputerID":"c","USERID":"u","Exp":5})",
      R"({"workspaceId":"w","extra":{"deep":[1,{"workspaceId":"x"}],"n":null},"list":[[]],"exp":1})",
      R"({"workspaceId":"a\u00e9\"\\","exp":9223372036854775807})",
      R"({"workspaceId":null,"exp":null})",
      R"( {"exp":1} )",
      "null",
      "{}",
      R"({"exp":9223372036854775808})",
      R"({"exp":-9223372036854775808})",
      R"({"exp":1.0})",
      R"({"exp":1e3})",
      R"({"exp":"5"})",
      R"({"exp":true})",
      R"({"exp":[]})",
      R"({"exp":{}})",
      R"({"userId":5})",
      R"({"userId":false})",
      R"({"userId":["u"]})",
      R"({"userId":{"a":1}})",
      R"({"exp":1}{})",
      R"({"exp":1} x)",
      R"({"exp":1)",
      "[]",
      "\"text\"",
      "5",
      "",
      "{\"userId\":\"a\xff\"}",
      R"({"unknown":1.5e300,"other":"x","t":true})",
      // At the edges of the plain form read without the general lexer.
      R"({"exp":123456789012345678,"workspaceId":"w","exp":7,"WorkspaceId":"v"})",
      R"({"exp":1234567890123456789})",
      R"({"exp":01})",
      R"({"exp":0})",
      R"({"exp":-1})",
      R"({"exp":5,})",
      R"({,"exp":5})",
      R"({"exp" : 5 , "userId" : "u" })",
      R"({"exp":5}})",
      R"({"other":12,"userId":"a b~"})",
      "{\"userId\":\"a\x7f\"}",
      "{\"userId\":\"a\tb\"}",
      "{\"userId\":\"a\\/b\"}",
      R"({"userId":"unterminated)",
      R"({"exp":5)",
      // Repeated keys: the last value of an exact repeat counts, at the place
      // of the first; a null there empties the field.
      R"({"workspaceId":"a","workspaceId":null})",
      R"({"workspaceId":"a","workspaceId":"b"})",
      R"({"workspaceId":5,"workspaceId":"a"})",
      R"({"workspaceId":"a","workspaceId":5})",
      R"({"workspaceId":"a","WorkspaceId":"b","workspaceId":"c"})",
      R"({"exp":1,"exp":null})",
      R"({"exp":"x","exp":2})",
      R"({"workspaceId":"a","userId":"u","workspaceId":"\u0062"})",
      R"({"workspaceId":{"workspaceId":1},"workspaceId":"a"})",
      // What the record reader mends before parsing: invalid UTF-8 and lone
      // UTF-16 surrogates, in keys and in values, become U+FFFD.
      "{\"wo\xff\\udddd\xc3rkspac1Id\":\"a\",\"exp\":3}",
      R"({"workspaceId":"a\udddd","exp":3})",
      R"({"workspaceId":"a\ud800b","exp":3})",
      R"({"workspaceId":"a\ud800\udc00","exp":3})",
      R"({"us\udc00erId":"u","exp":3})",
      "{\"userId\":\"\xed\xa0\x80\",\"exp\":3}",
  };
  // Nesting past the record reader's limit, under a key the claims ignore.
  std::string deep = R"({"x":)" + std::string(base::json::kMaxDepth, '[') + std::string(base::json::kMaxDepth, ']');
  cases.push_back(deep + R"(,"exp":1})");
  cases.push_back(R"({"x":)" + std::string(base::json::kMaxDepth - 1, '[') + std::string(base::json::kMaxDepth - 1, ']') +
                  R"(,"exp":1})");
  for (const std::string& text : cases) {
    auto fast = read_claims(text);
    auto general = base::json::from_json<protocol::OstrelTokenClaims>(text, base::json::Extent::kWholeText);
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (!fast) continue;
    EXPECT_EQ(fast->workspace_id, general->workspace_id) << text;
    EXPECT_EQ(fast->project_id, general->project_id) << text;
    EXPECT_EQ(fast->computer_id, general->computer_id) << text;
    EXPECT_EQ(fast->user_id, general->user_id) << text;
    EXPECT_EQ(fast->exp, general->exp) << text;
  }
}

}  // namespace
}  // namespace ostrel::auth
