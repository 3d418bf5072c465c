// The command table: permissions, names, argument decoding and run modes.
#include "lib/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/permissions.h"

namespace ostrel::lib {
namespace {

using base::json::Value;

// A page on the allowed localhost:3000 origin; its path, query and fragment do not affect the
// permission check.
constexpr std::string_view kDevPage = "http://localhost:3000/app?x=1#y";

// Remembers the id it was made for, so a test can tell which id the decoder handed to the factory.
class FakeChannel : public Channel {
 public:
  explicit FakeChannel(uint64_t channel_id) : id(channel_id) {}
  bool send(const Value&) override { return true; }
  uint64_t id;
};

// A factory that turns any id into a channel, so channel decoding fails only on the shape of the
// argument.
ChannelFactory fake_channels() {
  return [](uint64_t id) -> ChannelPtr { return std::make_shared<FakeChannel>(id); };
}

// Bodies that record what they were called with and answer "ok".
struct Recorder {
  // Atomic because tasks may run bodies on worker threads, as in TasksAnswerFromTheirWorker.
  std::atomic<int> calls = 0;
  // Each of these holds the arguments of the latest call to its body; it is overwritten by every
  // call.
  std::optional<CheckFolderArgs> check_folder;
  std::optional<AgentRequestArgs> agent_request;
  std::optional<SocketOpenArgs> socket_open;
  std::optional<SocketSendArgs> socket_send;
  std::optional<SocketCloseArgs> socket_close;
  std::optional<ClaudeSubmitArgs> submit;

  CommandBodies bodies() {
    CommandBodies b;
    // One lambda shared by the seven bodies that take no arguments.
    auto plain = [this] { calls++; return CommandResult(Value("ok")); };
    b.local_status = plain;
    b.local_pick_folder = plain;
    b.local_list_sessions = plain;
    b.connect_claude_start = plain;
    b.connect_claude_poll = plain;
    b.connect_claude_cancel = plain;
    b.connect_claude_debug = plain;
    b.local_check_folder = [this](const CheckFolderArgs& a) { calls++; check_folder = a; return CommandResult(Value("ok")); };
    b.local_agent_request = [this](const AgentRequestArgs& a) { calls++; agent_request = a; return CommandResult(Value("ok")); };
    // Answers 7, so a test can see the body's own result come back through invoke.
    b.local_socket_open = [this](const SocketOpenArgs& a) { calls++; socket_open = a; return CommandResult(Value(7)); };
    b.local_socket_send = [this](const SocketSendArgs& a) { calls++; socket_send = a; return CommandResult(Value(nullptr)); };
    b.local_socket_close = [this](const SocketCloseArgs& a) { calls++; socket_close = a; return CommandResult(Value(nullptr)); };
    b.connect_claude_submit = [this](const ClaudeSubmitArgs& a) { calls++; submit = a; return CommandResult(Value("token")); };
    return b;
  }
};

// Runs tasks inline and remembers how many there were.
struct InlineTasks {
  int started = 0;
  TaskRunner runner() {
    // Runs each job inline before returning, so task answers arrive before table.invoke returns.
    return [this](std::move_only_function<void()> job) { started++; job(); };
  }
};

// Calls the table with the "main" window and the dev page by default. It fails the test unless
// exactly one answer came, and turns no answer into the error "no answer".
CommandResult invoke(const CommandTable& table, std::string name, Value args,
                     std::string page = std::string(kDevPage), std::string window = "main") {
  std::optional<CommandResult> answer;
  int answers = 0;
  table.invoke(Invocation{std::move(name), std::move(args), std::move(page), std::move(window), fake_channels()},
               [&](CommandResult r) { answers++; answer = std::move(r); });
  EXPECT_EQ(answers, 1);
  return answer.value_or(std::unexpected(std::string("no answer")));
}

TEST(Permissions, OriginsAndWindow) {
  struct Case {
    std::string_view window;
    std::string_view page;
    bool allowed;
  } cases[] = {
      {"main", "http://localhost:3000/", true},
      {"main", "http://localhost:3000", true},
      {"main", "http://LOCALHOST:3000/deep/path?q#f", true},
      {"main", "http://localhost:3000/w?filter[status]=open&x=a|b&q=100%&y={1}", true},
      {"main", "http://localhost:3000/a^b|c[d]", true},
      {"main", "http://evil.test/?x=a|b@localhost:3000", false},
      {"main", "http://localhost:3001/", false},
      {"main", "https://localhost:3000/", false},
      {"main", "http://127.0.0.1:3000/", false},
      {"main", "http://[::1]:3000/", false},
      {"main", "http://localhost/", false},
      {"main", "https://app.lumaris.dev/", true},
      {"main", "https://app.lumaris.dev:443/workspaces", true},
      {"main", "http://app.lumaris.dev/", false},
      {"main", "https://app.lumaris.dev:8443/", false},
      {"main", "https://evil.app.lumaris.dev/", false},
      {"main", "about:blank", false},
      {"main", "data:text/html,x", false},
      {"main", "", false},
      {"other", "http://localhost:3000/", false},
      {"Main", "http://localhost:3000/", false},
  };
  for (const auto& c : cases) {
    // An empty optional means allowed; otherwise it holds the refusal text.
    auto refused = check_permission(c.window, c.page, "local_status");
    EXPECT_EQ(!refused.has_value(), c.allowed) << c.window << " " << c.page;
    if (refused) {
      EXPECT_EQ(*refused, "Command local_status not allowed by ACL");
    }
  }
}

// Every name in kCommands passes; near misses in case, spacing or length, and names not in the
// table, are refused with the name in the message.
TEST(Permissions, OnlyTheTableNamesExactly) {
  for (const auto& c : kCommands) EXPECT_FALSE(check_permission("main", kDevPage, c.name)) << c.name;
  for (std::string_view name : {"Local_Status", "LOCAL_STATUS", "local_status ", "local_statu",
                                "local_status_x", "", "open_url", "reveal_item_in_dir"}) {
    auto refused = check_permission("main", kDevPage, name);
    ASSERT_TRUE(refused) << name;
    EXPECT_EQ(*refused, fmt::format("Command {} not allowed by ACL", name));
  }
}

TEST(CommandTable, RefusedCallsRunNoBody) {
  Recorder rec;
  InlineTasks tasks;
  CommandTable table(rec.bodies(), tasks.runner());
  EXPECT_EQ(invoke(table, "local_status", Value::object(), "http://127.0.0.1:3000/"),
            std::unexpected(std::string("Command local_status not allowed by ACL")));
  EXPECT_EQ(invoke(table, "local_socket_close", {{"id", 1}}, "http://localhost:3001/"),
            std::unexpected(std::string("Command local_socket_close not allowed by ACL")));
  EXPECT_EQ(invoke(table, "Local_Status", Value::object()),
            std::unexpected(std::string("Command Local_Status not allowed by ACL")));
  EXPECT_EQ(invoke(table, "local_status", Value::object(), std::string(kDevPage), "settings"),
            std::unexpected(std::string("Command local_status not allowed by ACL")));
  // Neither any body ran nor any task started, so refusals are answered before any work begins.
  EXPECT_EQ(rec.calls, 0);
  EXPECT_EQ(tasks.started, 0);
}

TEST(CommandTable, EmptyBodiesAnswerNotImplemented) {
  InlineTasks tasks;
  CommandTable table(CommandBodies{}, tasks.runner());
  // Holds every key any command requires, so all thirteen decode and reach their empty body.
  Value full = {{"path", "/p"}, {"method", "GET"}, {"workspaceId", "w"}, {"projectId", "p"},
                {"kind", "events"}, {"onEvent", {{"$ostrelChannel", 1}}}, {"id", 1},
                {"data", "x"}, {"code", "c"}};
  for (const auto& c : kCommands) {
    EXPECT_EQ(invoke(table, std::string(c.name), full), std::unexpected(std::string("not-implemented")))
        << c.name;
  }
  // Decoding still comes first.
  EXPECT_EQ(invoke(table, "local_check_folder", Value::object()),
            std::unexpected(std::string("invalid args `path` for command `local_check_folder`: "
                                        "command local_check_folder missing required key path")));
}

// Empty arguments are enough here: a task is started before decoding, so every kTask command
// starts exactly one task whether or not its arguments decode.
TEST(CommandTable, RunModes) {
  Recorder rec;
  InlineTasks tasks;
  CommandTable table(rec.bodies(), tasks.runner());
  for (const auto& c : kCommands) {
    int before = tasks.started;
    invoke(table, std::string(c.name), Value::object());
    EXPECT_EQ(tasks.started - before, c.mode == RunMode::kTask ? 1 : 0) << c.name;
  }
  // Socket send and close answer their bodies' null result directly.
  EXPECT_EQ(invoke(table, "local_socket_send", {{"id", 3}, {"data", "hi"}}), Value(nullptr));
  EXPECT_EQ(invoke(table, "local_socket_close", {{"id", 3}}), Value(nullptr));
  EXPECT_EQ(rec.socket_send->id, 3u);
  EXPECT_EQ(rec.socket_close->id, 3u);
}

TEST(CommandTable, TasksAnswerFromTheirWorker) {
  Recorder rec;
  std::vector<std::jthread> threads;
  // Each job runs on its own thread, so the responder is called off the test's thread.
  CommandTable table(rec.bodies(), [&](std::move_only_function<void()> job) {
    threads.emplace_back([job = std::move(job)]() mutable { job(); });
  });
  std::atomic<int> answers = 0;
  std::thread::id answered_on;
  table.invoke(Invocation{"local_status", Value::object(), std::string(kDevPage), "main", fake_channels()},
               [&](CommandResult r) {
                 answered_on = std::this_thread::get_id();
                 EXPECT_EQ(r, Value("ok"));
                 answers++;
               });
  // jthread joins on destruction, so every answer has arrived after this line.
  threads.clear();  // joins
  EXPECT_EQ(answers, 1);
  EXPECT_NE(answered_on, std::this_thread::get_id());
}

// Each bad argument list fails with the table's text, naming the first key
// (in the table's order) that fails; the body never runs.
// Arguments arrive as JSON text: text that does not read still answers,
// naming the argument under which reading stopped.
TEST(CallArguments, TextThatDoesNotReadNamesItsArgument) {
  // n opening brackets, "1", then n closing brackets; nested(2) is "[[1]]".
  auto nested = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  const std::string deep = "json: exceeded max depth";
  struct Case {
    const char* name;
    std::string text;
    std::expected<Value, std::string> want;
  } cases[] = {
      {"within the limit, the object counted", R"({"id":1,"path":)" + nested(511) + "}",
       Value::parse(R"({"id":1,"path":)" + nested(511) + "}")},
      {"one level past it", R"({"id":1,"path":)" + nested(512) + "}",
       std::unexpected("invalid args `path` for command `local_check_folder`: " + deep)},
      {"a key written with escapes, after a deep-looking string",
       R"({"a":"[[[[","p\"\u0061th":)" + nested(600) + "}",
       std::unexpected("invalid args `p\"ath` for command `local_check_folder`: " + deep)},
      {"not an object: no keys", nested(600), Value::object()},
      {"an array, read", "[1,2]", Value::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_call_args("local_check_folder", c.text), c.want);
  }
}

// Each case names the key expected in the error and the decoder's own message, which is wrapped in
// "invalid args `KEY` for command `COMMAND`: ".
TEST(CommandTable, DecodingFailures) {
  const std::string kMissing = "missing";
  struct Case {
    std::string command;
    Value args;
    std::string key;
    std::string message;  // the decoder's message
  } cases[] = {
      {"local_check_folder", Value::object(), "path", "command local_check_folder missing required key path"},
      {"local_check_folder", {{"path", nullptr}}, "path", "expected a string, got null"},
      {"local_check_folder", {{"path", 5}}, "path", "expected a string, got the number 5"},
      {"local_check_folder", {{"Path", "/x"}}, "path", "command local_check_folder missing required key path"},
      {"local_check_folder", Value::array({"/x"}), "path", "command local_check_folder missing required key path"},
      {"local_check_folder", Value("/x"), "path", "command local_check_folder missing required key path"},
      {"local_agent_request", {{"path", "/w"}, {"workspaceId", "w"}, {"projectId", "p"}}, "method",
       "command local_agent_request missing required key method"},
      {"local_agent_request", {{"method", "GET"}, {"path", {"a"}}, {"projectId", 1}}, "path",
       "expected a string, got an array"},
      {"local_agent_request", {{"method", "GET"}, {"path", "/w"}, {"body", 1}, {"workspaceId", "w"}}, "projectId",
       "command local_agent_request missing required key projectId"},
      {"local_socket_open", {{"kind", "events"}, {"workspaceId", "w"}, {"projectId", "p"}}, "onEvent",
       "command local_socket_open missing required key onEvent"},
      {"local_socket_open", {{"kind", "events"}, {"workspaceId", "w"}, {"projectId", "p"}, {"onEvent", nullptr}},
       "onEvent", "expected a channel, got null"},
      {"local_socket_open", {{"kind", "events"}, {"workspaceId", "w"}, {"projectId", "p"}, {"onEvent", {{"id", 1}}}},
       "onEvent", "expected a channel, got an object"},
      {"local_socket_open", {{"kind", "events"}, {"workspaceId", "w"}, {"projectId", "p"},
                             {"lastEventId", 12}, {"onEvent", {{"$ostrelChannel", 1}}}},
       "lastEventId", "expected a string, got the number 12"},
      {"local_socket_open", {{"kind", true}}, "kind", "expected a string, got a boolean"},
      {"local_socket_send", {{"id", -1}, {"data", "x"}}, "id", "expected an integer from 0 to 4294967295, got the number -1"},
      {"local_socket_send", {{"id", 1.5}, {"data", "x"}}, "id", "expected an integer from 0 to 4294967295, got the number 1.5"},
      {"local_socket_send", {{"id", 4294967296ull}, {"data", "x"}}, "id",
       "expected an integer from 0 to 4294967295, got the number 4294967296"},
      {"local_socket_send", {{"id", 1.0}, {"data", "x"}}, "id", "expected an integer from 0 to 4294967295, got the number 1.0"},
      {"local_socket_send", {{"id", "1"}, {"data", "x"}}, "id", "expected an integer from 0 to 4294967295, got a string"},
      {"local_socket_send", {{"id", 1}}, "data", "command local_socket_send missing required key data"},
      {"local_socket_send", {{"id", 1}, {"data", {{"t", "input"}}}}, "data", "expected a string, got an object"},
      {"local_socket_close", Value::object(), "id", "command local_socket_close missing required key id"},
      {"local_socket_close", {{"id", nullptr}}, "id", "expected an integer from 0 to 4294967295, got null"},
      {"connect_claude_submit", {{"code", nullptr}}, "code", "expected a string, got null"},
  };
  // A fresh recorder and table for each case, so a body called by one case cannot hide behind
  // another.
  for (const auto& c : cases) {
    Recorder rec;
    InlineTasks tasks;
    CommandTable table(rec.bodies(), tasks.runner());
    std::string want = "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.message;
    EXPECT_EQ(invoke(table, c.command, c.args), std::unexpected(want)) << c.command << " " << c.args.dump();
    // The body never runs when decoding fails.
    EXPECT_EQ(rec.calls, 0) << c.command << " " << c.args.dump();
  }
}

TEST(CommandTable, DecodedArguments) {
  Recorder rec;
  InlineTasks tasks;
  CommandTable table(rec.bodies(), tasks.runner());

  // Keys a command does not take are ignored; key order does not matter.
  EXPECT_EQ(invoke(table, "local_check_folder", {{"extra", 1}, {"path", "/home/u/repo"}}), Value("ok"));
  // The unknown key "extra" was ignored, and "path" was found even though it came second.
  EXPECT_EQ(rec.check_folder->path, "/home/u/repo");

  // "body" left out and null are both absent; any other value is kept as is.
  Value base = {{"method", "GET"}, {"path", "/workspaces/w"}, {"workspaceId", "w"}, {"projectId", "p"}};
  invoke(table, "local_agent_request", base);
  // With "body" left out, the optional stays empty.
  EXPECT_FALSE(rec.agent_request->body);
  Value with_null = base;
  with_null["body"] = nullptr;
  invoke(table, "local_agent_request", with_null);
  EXPECT_FALSE(rec.agent_request->body);
  Value with_body = base;
  with_body["body"] = {{"b", 1}, {"a", false}};
  invoke(table, "local_agent_request", with_body);
  ASSERT_TRUE(rec.agent_request->body);
  // The body is kept exactly as sent, keys in their original order, not sorted.
  EXPECT_EQ(rec.agent_request->body->dump(), R"({"b":1,"a":false})");
  EXPECT_EQ(rec.agent_request->method, "GET");
  EXPECT_EQ(rec.agent_request->workspace_id, "w");
  EXPECT_EQ(rec.agent_request->project_id, "p");

  // "lastEventId" left out or null is absent; the channel is the page's.
  Value open = {{"kind", "pty"}, {"workspaceId", "w"}, {"projectId", "p"}, {"onEvent", {{"$ostrelChannel", 42}}}};
  EXPECT_EQ(invoke(table, "local_socket_open", open), Value(7));
  EXPECT_FALSE(rec.socket_open->last_event_id);
  ASSERT_TRUE(rec.socket_open->on_event);
  // The channel handed to the body is the one the factory made for the id 42 that the page sent.
  EXPECT_EQ(static_cast<FakeChannel&>(*rec.socket_open->on_event).id, 42u);
  // A null "lastEventId" counts the same as one left out.
  open["lastEventId"] = nullptr;
  invoke(table, "local_socket_open", open);
  EXPECT_FALSE(rec.socket_open->last_event_id);
  open["lastEventId"] = "1234";
  invoke(table, "local_socket_open", open);
  EXPECT_EQ(rec.socket_open->last_event_id, "1234");
  EXPECT_EQ(rec.socket_open->kind, "pty");

  // The id's whole range.
  invoke(table, "local_socket_send", {{"id", 0}, {"data", ""}});
  EXPECT_EQ(rec.socket_send->id, 0u);
  invoke(table, "local_socket_send", {{"id", 4294967295ull}, {"data", "{\"t\":\"input\"}"}});
  EXPECT_EQ(rec.socket_send->id, 4294967295u);
  EXPECT_EQ(rec.socket_send->data, "{\"t\":\"input\"}");

  // The code is passed through unchanged, "#" and all.
  EXPECT_EQ(invoke(table, "connect_claude_submit", {{"code", "abc#def"}}), Value("token"));
  EXPECT_EQ(rec.submit->code, "abc#def");
}

TEST(CommandTable, ChannelUnknownToThePageIsRefused) {
  Recorder rec;
  InlineTasks tasks;
  CommandTable table(rec.bodies(), tasks.runner());
  std::optional<CommandResult> answer;
  // The factory knows no channel, so a well-formed channel object is still refused and the body
  // never runs.
  table.invoke(Invocation{"local_socket_open",
                          {{"kind", "events"}, {"workspaceId", "w"}, {"projectId", "p"},
                           {"onEvent", {{"$ostrelChannel", 9}}}},
                          std::string(kDevPage), "main",
                          [](uint64_t) -> ChannelPtr { return nullptr; }},
               [&](CommandResult r) { answer = std::move(r); });
  // The table runs tasks inline, so the answer is already set.
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(std::string(
                         "invalid args `onEvent` for command `local_socket_open`: expected a channel, got an object")));
  EXPECT_EQ(rec.calls, 0);
}

TEST(CommandTable, BodyErrorsPassThrough) {
  CommandBodies b;
  // A body's own error comes back unchanged, without the "command NAME:" prefix that thrown
  // exceptions get.
  b.local_check_folder = [](const CheckFolderArgs&) -> CommandResult { return std::unexpected(std::string("folder-missing")); };
  InlineTasks tasks;
  CommandTable table(std::move(b), tasks.runner());
  EXPECT_EQ(invoke(table, "local_check_folder", {{"path", "/nope"}}),
            std::unexpected(std::string("folder-missing")));
}

}  // namespace
}  // namespace ostrel::lib
