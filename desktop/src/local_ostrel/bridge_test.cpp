// The route allow-list, the creation folder rule and requests through the
// agent stand-in: tokens, bodies, answers and error texts.
#include "local_ostrel/bridge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "auth/auth.h"
#include "local_ostrel/commands.h"
#include "local_ostrel/identity.h"
#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::FakeAgentRoot;
using testing::ScopedEnv;

// Checks allowed_route against workspace "ws1". The method must be exactly "GET" or "POST", and
// the id segment must equal "ws1" (so "WS1", "ws2" and an empty id are refused). Zero, one or two
// leading "/" are accepted, but a trailing "/" or a bare "?" is not. Only a fixed set of routes
// passes: summary, changes, creation, and the five POST actions start, stop, resume, destroy and
// message.
TEST(AllowedRouteTest, OnlyTheWorkspacesOwnRoutes) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // "GET", "POST" or nullptr for a refusal
  } cases[] = {
      {"GET", "/workspaces/ws1/summary", "GET"},
      {"GET", "//workspaces/ws1/summary", "GET"},
      {"GET", "workspaces/ws1/summary", "GET"},
      {"GET", "/workspaces/ws1/summary?", nullptr},
      {"GET", "/workspaces/ws1/changes", "GET"},
      {"GET", "/workspaces/ws1/changes?path=a/b.txt", "GET"},
      {"GET", "/workspaces/ws1/changes?", nullptr},
      {"GET", "/workspaces/ws1/changes?x=1", nullptr},
      {"GET", "/workspaces/WS1/summary", nullptr},
      {"GET", "/workspaces/ws2/summary", nullptr},
      {"GET", "/workspaces//summary", nullptr},
      {"GET", "/workspaces/ws1/summary/", nullptr},
      {"GET", "/workspaces", nullptr},
      {"GET", "/workspaces/ws1/events", nullptr},
      {"GET", "/health", nullptr},
      {"get", "/workspaces/ws1/summary", nullptr},
      {"POST", "/workspaces", "POST"},
      {"POST", "/workspaces?", nullptr},
      {"POST", "/workspaces/", nullptr},
      {"POST", "/workspaces/ws1/start", "POST"},
      {"POST", "/workspaces/ws1/stop", "POST"},
      {"POST", "/workspaces/ws1/resume", "POST"},
      {"POST", "/workspaces/ws1/destroy", "POST"},
      {"POST", "/workspaces/ws1/message", "POST"},
      {"POST", "/workspaces/ws1/stop/", nullptr},
      {"POST", "/workspaces/ws1/stop?now=1", nullptr},
      {"POST", "/workspaces/ws1/archive", nullptr},
      {"POST", "/workspaces/ws2/stop", nullptr},
      {"Post", "/workspaces/ws1/stop", nullptr},
      {"DELETE", "/workspaces/ws1", nullptr},
      {"PUT", "/workspaces/ws1/stop", nullptr},
  };
  for (const auto& c : cases) {
    // The workspace id is fixed to "ws1", so the "WS1" and "ws2" cases show that the id comparison
    // is exact and case-sensitive.
    auto got = allowed_route(c.method, c.path, "ws1");
    if (c.want) {
      EXPECT_EQ(got, c.want) << c.method << " " << c.path;
    } else {
      // The refusal repeats the method and path as given, without normalising them. For example,
      // lowercase "get" gives "route-not-allowed: get /workspaces/ws1/summary".
      EXPECT_EQ(got, std::unexpected("route-not-allowed: " + std::string(c.method) + " " + c.path))
          << c.method << " " << c.path;
    }
  }
}

// The query comes without its "?". Empty pairs from a stray "&" are skipped, and text after "#" is
// ignored. Names are percent-decoded too, so "p%61th" counts as "path". Values are checked after
// decoding, so "%2F" can produce an absolute path or a ".." segment, and both are refused. Two
// dots inside a segment name, as in "a..b", are allowed.
TEST(ValidChangesQueryTest, OneRelativePathPair) {
  struct Case {
    std::string query;
    bool ok;
  } cases[] = {
      {"path=a", true},
      {"path=a&", true},
      {"&path=a", true},
      {"path=a..b/c", true},
      {"path=dir/file+name.txt", true},
      {"path=a#&path=b", true},  // what follows "#" is the fragment
      {"", false},
      {"path", false},
      {"path=", false},
      {"path=a&path=b", false},
      {"other=a", false},
      {"path=a&x=1", false},
      {"path=/etc/passwd", false},
      {"path=%2Fetc", false},
      {"path=a%2F..%2Fb", false},
      {"path=..", false},
      {"path=a/../b", false},
      {"path=a%00b", false},
      {"p%61th=a", true},
  };
  // The query text is streamed on failure so a broken case names itself.
  for (const auto& c : cases) EXPECT_EQ(valid_changes_query(c.query), c.ok) << c.query;
}

// The listing mixes an entry without "folder", a numeric folder, a folder that does not exist and
// a symbolic link. Only the link resolves, and it resolves to repo, so entries are matched by the
// canonical path of each folder.
TEST(SessionWorksInTest, CanonicalFoldersOfTheEntries) {
  testsupport::TempDir tmp;
  fs::create_directories(tmp.path() / "repo");
  fs::create_symlink(tmp.path() / "repo", tmp.path() / "link");
  const std::string repo = (tmp.path() / "repo").string();
  Value listing = Value::array({Value{{"workspaceId", "a"}}, Value{{"folder", 5}},
                                Value{{"folder", (tmp.path() / "gone").string()}},
                                Value{{"folder", (tmp.path() / "link").string()}}});
  EXPECT_TRUE(session_works_in(listing, repo));
  EXPECT_FALSE(session_works_in(listing, (tmp.path() / "other").string()));
  // A null listing, not just an empty array, gives false rather than an error.
  EXPECT_FALSE(session_works_in(Value(), repo));
}

class BridgeTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  FakeAgentRoot fake{tmp.path() / "root"};
  LocalOstrel state;

  void answers(const Value& list) { fake.script(Value{{"answers", list}}); }
  bool started() const { return fs::exists(fake.path() / "starts"); }
  lib::CommandResult request(const std::string& method, const std::string& path,
                             std::optional<Value> body = std::nullopt, const std::string& ws = "ws1") {
    return local_agent_request(state, method, path, body, ws, "p1");
  }
};

// The test makes two requests and then verifies the first one's token against the running agent's
// secret. The claims must carry this workspace and project, this machine's device id and the user
// "desktop".
TEST_F(BridgeTest, EachRequestCarriesAFreshTokenForItsWorkspace) {
  auto got = request("GET", "/workspaces/ws1/summary");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Value({{"ok", true}}));
  ASSERT_TRUE(request("GET", "/workspaces/ws1/changes?path=a%20b"));

  auto agent = state.agent();
  ASSERT_TRUE(agent);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/workspaces/ws1/summary");
  EXPECT_EQ(reqs[1]["path"], "/workspaces/ws1/changes?path=a%20b");
  // A request without a body is recorded with a null body.
  EXPECT_EQ(reqs[0]["body"], nullptr);
  std::string header = reqs[0]["headers"]["authorization"];
  ASSERT_TRUE(header.starts_with("Bearer "));
  // The first 7 characters, "Bearer ", are stripped before verifying.
  auto claims = auth::verify(header.substr(7), agent->secret);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->workspace_id, "ws1");
  EXPECT_EQ(claims->project_id, "p1");
  EXPECT_EQ(claims->computer_id, device_id().value());
  EXPECT_EQ(claims->user_id, "desktop");
}

// Any 2xx status succeeds, and an empty or non-JSON body then becomes null. A failing status with
// a string "error.message" becomes "agent: " plus that message. Any other failure, including a
// numeric message or a top-level "message", becomes "agent: request failed".
TEST_F(BridgeTest, AnswersAndErrorTexts) {
  const std::string path = "/workspaces/ws1/summary";
  struct Case {
    int status;
    std::string body;
    std::expected<Value, std::string> want;
  } cases[] = {
      {200, R"({"state":"running"})", Value{{"state", "running"}}},
      {201, "[1,2]", Value::array({1, 2})},
      {200, "", Value()},
      {200, "not json", Value()},
      {404, R"({"error":{"code":"NOT_FOUND","message":"workspace not found"}})",
       std::unexpected(std::string("agent: workspace not found"))},
      {404, "<html>", std::unexpected(std::string("agent: request failed"))},
      {500, R"({"error":{"message":5}})", std::unexpected(std::string("agent: request failed"))},
      {400, R"({"message":"x"})", std::unexpected(std::string("agent: request failed"))},
  };
  for (const auto& c : cases) {
    // Each case replaces the whole script with one answer for this route.
    answers(Value::array({Value{{"method", "GET"}, {"path", path}, {"status", c.status}, {"body", c.body}}}));
    EXPECT_EQ(request("GET", path), c.want) << c.status << " " << c.body;
  }
}

TEST_F(BridgeTest, RedirectsAreNotFollowedAndProxiesNotUsed) {
  // A proxy from the environment would swallow the request (nothing listens
  // on port 9).
  ScopedEnv p1("http_proxy", std::string("http://127.0.0.1:9"));
  ScopedEnv p2("HTTP_PROXY", std::string("http://127.0.0.1:9"));
  ScopedEnv p3("ALL_PROXY", std::string("http://127.0.0.1:9"));
  answers(Value::array({Value{{"method", "POST"},
                              {"path", "/workspaces/ws1/stop"},
                              {"status", 307},
                              {"headers", {{"Location", "/workspaces/ws1/destroy"}}}}}));
  EXPECT_EQ(request("POST", "/workspaces/ws1/stop"), std::unexpected(std::string("agent: request failed")));
  auto reqs = fake.requests();
  // Exactly one recorded request, to the original path, shows that the Location header was not
  // followed.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/workspaces/ws1/stop");
}

// The id checks and the creation folder check run before the agent is started. The route
// allow-list runs only after it is started.
TEST_F(BridgeTest, RefusalsBeforeAndAfterTheAgentStarts) {
  // Invalid ids and creation bodies without a folder never start the agent.
  EXPECT_EQ(request("GET", "/workspaces/ws1/summary", std::nullopt, "bad id"),
            std::unexpected(std::string("invalid-id")));
  // An empty project id is refused the same way as a malformed workspace id.
  EXPECT_EQ(local_agent_request(state, "GET", "/workspaces/ws1/summary", std::nullopt, "ws1", ""),
            std::unexpected(std::string("invalid-id")));
  // Each body lacks a single string "repoPath", or carries a case variant of it next to the real
  // key. Every one of them gives "folder-required".
  const std::optional<Value> no_folder[] = {
      std::nullopt,
      Value(),
      Value::array({1}),
      Value{{"workspaceId", "ws1"}},
      Value{{"repoPath", 5}},
      // A second spelling the agent would read in place of the checked one.
      Value{{"repoPath", tmp.str()}, {"REPOPATH", "/etc"}},
  };
  for (const auto& body : no_folder) {
    EXPECT_EQ(request("POST", "/workspaces", body), std::unexpected(std::string("folder-required")))
        << (body ? body->dump() : "absent");
  }
  EXPECT_FALSE(started());

  // The allow-list runs once the agent is there.
  EXPECT_EQ(request("GET", "/workspaces"), std::unexpected(std::string("route-not-allowed: GET /workspaces")));
  EXPECT_TRUE(started());
  EXPECT_FALSE(fs::exists(fake.path() / "requests.jsonl"));
}

TEST_F(BridgeTest, PageGivenPathsNeverSplicedIntoTheRequest) {
  const std::string paths[] = {
      "/workspaces/ws1/changes?path=a\r\nX-Injected: 1",
      "workspaces/ws1/summary",  // no valid URL without the leading "/"
  };
  for (const auto& path : paths) {
    ASSERT_TRUE(allowed_route("GET", path, "ws1")) << path;
    auto got = request("GET", path);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(got.error().starts_with("agent-unreachable: ")) << got.error();
    EXPECT_EQ(got.error().find("eyJ"), std::string::npos) << got.error();
  }
  EXPECT_FALSE(fs::exists(fake.path() / "requests.jsonl"));
}

// Characters that browsers leave raw are percent-encoded byte by byte, including each byte of
// UTF-8. A "%" not followed by two hex digits becomes "%25". An existing escape such as "%20" is
// kept as it is.
TEST_F(BridgeTest, WhatBrowsersLeaveRawGoesOutPercentEncoded) {
  struct Case {
    std::string path;
    std::string sent;
  } cases[] = {
      {"/workspaces/ws1/changes?path=a b", "/workspaces/ws1/changes?path=a%20b"},
      {"/workspaces/ws1/changes?path=a|b[1]{2}^", "/workspaces/ws1/changes?path=a%7Cb%5B1%5D%7B2%7D%5E"},
      {"/workspaces/ws1/changes?path=100%", "/workspaces/ws1/changes?path=100%25"},
      {"/workspaces/ws1/changes?path=\xC3\xA9", "/workspaces/ws1/changes?path=%C3%A9"},
      {"/workspaces/ws1/changes?path=a%20b", "/workspaces/ws1/changes?path=a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clearing the log leaves only this case's request for requests() to return.
    std::filesystem::remove(fake.path() / "requests.jsonl");
    auto got = request("GET", c.path);
    ASSERT_TRUE(got) << got.error();
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], c.sent);
  }
}

TEST_F(BridgeTest, UnreachableAgent) {
  // A handle made by hand, with no LocalOstrel state behind it, to a port with nothing listening.
  // The secret is 64 'a' characters.
  AgentHandle gone{"127.0.0.1:9", std::string(64, 'a')};
  auto got = agent_call(gone, "device", "GET", "/workspaces/ws1/summary", std::nullopt, "ws1", "p1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("agent-unreachable: ")) << got.error();
  EXPECT_EQ(got.error().find("eyJ"), std::string::npos);
}

// When a creation body has no "permissionMode" key, "acceptEdits" is added. Any value that is
// present, even null, is kept. The link path is accepted because its canonical path is the chosen
// repo. "repoPath" goes out exactly as the page wrote it, link included.
TEST_F(BridgeTest, CreationGetsThePermissionModeWhenItHasNone) {
  fs::create_directories(tmp.path() / "repo");
  fs::create_symlink(tmp.path() / "repo", tmp.path() / "link");
  state.add_chosen_folder((tmp.path() / "repo").string());
  struct Case {
    Value body;
    Value mode;
  } cases[] = {
      {Value{{"workspaceId", "ws1"}, {"repoPath", (tmp.path() / "repo").string()}}, "acceptEdits"},
      {Value{{"repoPath", (tmp.path() / "link").string()}, {"permissionMode", "plan"}}, "plan"},
      {Value{{"repoPath", (tmp.path() / "repo").string()}, {"permissionMode", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(request("POST", "/workspaces", c.body)) << c.body.dump();
    auto sent = Value::parse(fake.requests().back()["body"].get<std::string>());
    EXPECT_EQ(sent["permissionMode"], c.mode) << c.body.dump();
    EXPECT_EQ(sent["repoPath"], c.body["repoPath"]);
    EXPECT_EQ(fake.requests().back()["headers"]["content-type"], "application/json");
  }
  // Another route's body is sent as it is.
  ASSERT_TRUE(request("POST", "/workspaces/ws1/message", Value{{"content", "hi"}}));
  EXPECT_EQ(fake.requests().back()["body"], R"({"content":"hi"})");
}

// check_chosen first compares canonical paths with the picked folders, without the agent. A path
// that cannot be resolved gives "folder-missing". Only after that is the agent's listing
// consulted.
TEST_F(BridgeTest, CreationOnlyInAChosenOrListedFolder) {
  fs::create_directories(tmp.path() / "picked");
  fs::create_directories(tmp.path() / "listed");
  fs::create_directories(tmp.path() / "other");
  fs::create_symlink(tmp.path() / "picked", tmp.path() / "picked-link");
  state.add_chosen_folder((tmp.path() / "picked").string());

  // A picked folder (here through a symbolic link) needs neither agent nor listing.
  EXPECT_EQ(check_chosen(state, (tmp.path() / "picked-link").string()), std::nullopt);
  EXPECT_EQ(check_chosen(state, (tmp.path() / "missing").string()), "folder-missing");
  // Both earlier answers came without launching the agent.
  EXPECT_FALSE(started());

  answers(Value::array({Value{{"method", "GET"},
                              {"path", "/workspaces"},
                              {"body", Value{{"workspaces", Value::array({Value{{"folder", (tmp.path() / "listed").string()}}})}}.dump()}}}));
  // The trailing "/" still matches, because both sides are compared as canonical paths.
  EXPECT_EQ(check_chosen(state, (tmp.path() / "listed").string() + "/"), std::nullopt);
  EXPECT_EQ(check_chosen(state, (tmp.path() / "other").string()), "folder-not-chosen");
  // local_agent_request applies the same folder rule before creating anything.
  EXPECT_EQ(request("POST", "/workspaces", Value{{"repoPath", (tmp.path() / "other").string()}}),
            std::unexpected(std::string("folder-not-chosen")));
  // The listing's token is for "*" in project "local".
  auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  std::string header = reqs[0]["headers"]["authorization"];
  auto claims = auth::verify(header.substr(7), state.agent()->secret);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->workspace_id, "*");
  EXPECT_EQ(claims->project_id, "local");
}

// Only the "workspaces" member is returned. A body without it, or a top-level array, yields an
// empty array, while a null member stays null. A failing status becomes a text with the status
// code and its reason phrase, and a code with no known phrase, such as 599, reads "<unknown status
// code>".
TEST_F(BridgeTest, ListingAnswers) {
  struct Case {
    int status;
    std::string body;
    std::expected<Value, std::string> want;
  } cases[] = {
      {200, R"({"workspaces":[{"workspaceId":"a"}]})", Value::array({Value{{"workspaceId", "a"}}})},
      {200, R"({"other":1})", Value::array()},
      {200, R"({"workspaces":null})", Value()},
      {200, "[]", Value::array()},
      {503, "", std::unexpected(std::string("agent: listing sessions failed (503 Service Unavailable)"))},
      {404, R"({"error":{"message":"x"}})", std::unexpected(std::string("agent: listing sessions failed (404 Not Found)"))},
      {599, "", std::unexpected(std::string("agent: listing sessions failed (599 <unknown status code>)"))},
  };
  for (const auto& c : cases) {
    answers(Value::array({Value{{"method", "GET"}, {"path", "/workspaces"}, {"status", c.status}, {"body", c.body}}}));
    EXPECT_EQ(local_list_sessions(state), c.want) << c.status << " " << c.body;
  }
  // With no status given and a body that is not JSON, the error must not start with "agent". This
  // sets it apart from the status failures above.
  answers(Value::array({Value{{"method", "GET"}, {"path", "/workspaces"}, {"body", "not json"}}}));
  auto bad = local_list_sessions(state);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().starts_with("agent")) << bad.error();
}

}  // namespace
}  // namespace ostrel::local_ostrel
