// The jcode client against the engine stand-in on a temporary socket.
#include "jcode/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fake_jcode/fake_jcode.h"
#include "tests/support/support.h"

namespace ostrel::jcode {
namespace {

using testsupport::FakeJcode;
using Value = base::json::Value;
using namespace std::chrono_literals;

// Short, so that the cases that run into it finish quickly; no case asserts
// how long anything took.
constexpr auto kShortWait = 200ms;

// Every case makes its own FakeJcode on this socket path inside a fresh temporary directory, so
// cases share no engine state.
class ClientTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::string socket = (tmp.path() / "jcode.sock").string();
  // Bounds every wait of a case, so a fault fails it instead of hanging it.
  base::ContextPtr ctx = base::Context::with_timeout(base::Context::background(), 20s);

  base::Result<std::shared_ptr<Client>> dial(ClientOptions options = {}) {
    return Client::dial(ctx, socket, kDefaultClientName, options);
  }
};

// Answers hello with hello_ok, then hands every other frame to `rest`.
FakeJcode::Handler after_hello(std::function<void(FakeJcode&, const Value&)> rest) {
  // The standard handler is what answers hello, and it supplies the server name and capabilities
  // that the first test checks.
  return [rest](FakeJcode& fake, const Value& frame) {
    if (frame.value("req", "") == "hello") return FakeJcode::standard(fake, frame);
    rest(fake, frame);
  };
}

TEST_F(ClientTest, FirstFrameIsTheHelloAndTheServerIsKept) {
  FakeJcode fake(socket);
  // An empty name is the agent's own.
  auto client = Client::dial(ctx, socket, "");
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(fake.wait_lines(1));
  // The hello takes id 0, the first of the connection's shared counter, and the empty name became
  // kDefaultClientName.
  EXPECT_EQ(fake.lines()[0],
            R"({"v":1,"id":0,"req":"hello","min_version":1,"max_version":1,"client":"ostrel-agent"})");
  EXPECT_EQ((*client)->server(), "fake-jcode");
  EXPECT_EQ((*client)->capabilities(), std::vector<std::string>{"sessions"});
}

TEST_F(ClientTest, HandshakeOutcomes) {
  struct Case {
    std::string name;
    std::function<void(FakeJcode&, const Value&)> answer;  // to the hello
    std::string want_error;                                // "" = dialled
  };
  // Only the cases that must run into the limit get the short one, so a slow
  // machine cannot turn a reply into a time-out.
  auto hello_ok = [](const Value& frame) {
    Value r = FakeJcode::reply(frame, "hello_ok");
    r["server"] = "eng";
    return r;
  };
  const std::string deadline = "jcode: handshake: jcode: hello: context deadline exceeded";
  std::vector<Case> cases = {
      {"error reply",
       [](FakeJcode& f, const Value& fr) {
         // The handshake sends its hello through request rather than request_ok, so an error reply
         // comes back as an unexpected reply carrying the engine's message.
         Value r = FakeJcode::reply(fr, "error");
         r["code"] = "unsupported";
         r["message"] = "version \"2\" only";
         f.send_json(r);
       },
       R"(jcode: handshake: unexpected reply "error": version "2" only)"},
      {"other reply", [&](FakeJcode& f, const Value& fr) { f.send_json(FakeJcode::reply(fr, "attached")); },
       R"(jcode: handshake: unexpected reply "attached": )"},
      {"silence", [](FakeJcode&, const Value&) {}, deadline},
      {"reply without reply_to",
       [&](FakeJcode& f, const Value& fr) {
         // Without reply_to, the frame is routed to the event queue, so the hello's slot stays
         // empty until the short request timeout.
         Value r = hello_ok(fr);
         r.erase("reply_to");
         f.send_json(r);  // an event: nobody's reply
       },
       deadline},
      {"reply to another id",
       [&](FakeJcode& f, const Value& fr) {
         // No request is pending under id 7, so this frame also lands in the event queue and the
         // hello times out.
         Value r = hello_ok(fr);
         r["reply_to"] = 7;
         f.send_json(r);
       },
       deadline},
      {"garbage, then a good reply",
       [&](FakeJcode& f, const Value& fr) {
         // None of these lines is taken as the hello's reply. Each is passed over and the reader
         // keeps going, so the good reply after them still completes the handshake.
         f.send("not json\n{\"reply_to\":\"0\"}\n[1,2]\n\n");
         f.send_json(hello_ok(fr));
       },
       ""},
      {"any version",
       [&](FakeJcode& f, const Value& fr) {
         Value r = hello_ok(fr);
         // The client offered versions 1 to 1 and does not check the version the engine names, so
         // 99 still dials.
         r["version"] = 99;
         f.send_json(r);
       },
       ""},
      {"undecodable payload",
       [&](FakeJcode& f, const Value& fr) {
         Value r = hello_ok(fr);
         // A string where a list is expected fails the payload decode after the frame itself was
         // accepted.
         r["capabilities"] = "all";
         f.send_json(r);
       },
       "jcode: handshake decode: json: capabilities: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJcode fake(socket, c.answer);
    bool times_out = c.want_error == deadline;
    auto client = times_out ? dial(ClientOptions{.request_timeout = kShortWait}) : dial();
    if (c.want_error.empty()) {
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_EQ((*client)->server(), "eng");
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message().substr(0, c.want_error.size()), c.want_error);
      if (times_out) {
        // The prefixes added on the way up keep the error identifiable as a deadline, not just by
        // its text.
        EXPECT_TRUE(client.error().is(base::deadline_exceeded_error()));
      }
    }
  }
}

TEST_F(ClientTest, DialWithoutEngineNamesTheSocketAndTheBridge) {
  // No fake is started, so connect fails with ENOENT, and dial wraps the error with the socket
  // path and a hint.
  auto client = dial();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "jcode: dial " + socket +
                                          ": connect: no such file or directory (is `jcode "
                                          "api-bridge` running?)");
}

TEST_F(ClientTest, CreateSessionReplies) {
  struct Case {
    std::string name;
    Value reply;  // fields added to {"reply_to":id}
    std::string want;  // the session id, or the start of the error
    bool ok;
  };
  std::vector<Case> cases = {
      {"attached", {{"ev", "attached"}, {"session", {{"session_id", "s1"}, {"working_dir", "/w"}}}}, "s1", true},
      {"error", {{"ev", "error"}, {"code", "E_DIR"}, {"message", "no such folder"}},
       "jcode: create_session: no such folder (E_DIR)", false},
      {"other kind", {{"ev", "hello_ok"}}, R"(jcode: create_session: expected attached, got "hello_ok")", false},
      {"undecodable", {{"ev", "attached"}, {"session", "s1"}}, "jcode: create_session decode: json: session: ",
       false},
      // A session registered under "" would collect every event without one.
      {"empty session id", {{"ev", "attached"}, {"session", {{"session_id", ""}}}},
       "jcode: create_session: attached reply without a session id", false},
      {"no session", {{"ev", "attached"}}, "jcode: create_session: attached reply without a session id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJcode fake(socket, after_hello([&](FakeJcode& f, const Value& fr) {
                     // reply() supplies reply_to for the request's id; the empty ev is then
                     // replaced by the case's fields.
                     Value r = FakeJcode::reply(fr, "");
                     r.update(c.reply);
                     f.send_json(r);
                   }));
    auto client = dial();
    ASSERT_TRUE(client) << client.error().message();
    auto info = (*client)->create_session(ctx, "/w");
    ASSERT_TRUE(fake.wait_lines(2));
    EXPECT_EQ(fake.lines()[1], R"({"v":1,"id":1,"req":"create_session","working_dir":"/w"})");
    if (c.ok) {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->session_id, c.want);
      EXPECT_EQ(info->working_dir, "/w");
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message().substr(0, c.want.size()), c.want);
    }
  }
}

TEST_F(ClientTest, IdsAreSharedByRequestsAndNotifications) {
  FakeJcode fake(socket);
  auto client = dial();
  ASSERT_TRUE(client);
  // The notification takes id 1, and the content's quote and line feed must be escaped to keep the
  // frame on one line.
  ASSERT_TRUE((*client)->send_message("s1", "hi \"there\"\n"));
  ASSERT_TRUE((*client)->create_session(ctx, "/w"));
  ASSERT_TRUE((*client)->send_message("s1", ""));
  ASSERT_TRUE(fake.wait_lines(4));
  auto lines = fake.lines();
  EXPECT_EQ(lines[1], R"({"v":1,"id":1,"req":"send_message","session_id":"s1","content":"hi \"there\"\n"})");
  EXPECT_EQ(lines[2], R"({"v":1,"id":2,"req":"create_session","working_dir":"/w"})");
  EXPECT_EQ(lines[3], R"({"v":1,"id":3,"req":"send_message","session_id":"s1"})");
}

TEST_F(ClientTest, EventsLateRepliesAndTheEndOfTheStream) {
  FakeJcode fake(socket);
  auto client = dial();
  ASSERT_TRUE(client);
  // A reply to the hello that was answered already, an event, a bad line,
  // and a last line without its line feed before the engine goes away.
  fake.send("{\"reply_to\":0,\"ev\":\"hello_ok\"}\n{\"ev\":\"text_delta\",\"session_id\":\"s\",\"text\":\"a\"}\n");
  // The bad line is dropped. The last line has no line feed and is still dispatched when the read
  // hits end of stream.
  fake.send("{oops\n{\"ev\":\"turn_done\",\"session_id\":\"s\"}");
  fake.close_connection();

  std::vector<std::string> kinds;
  while (auto ev = (*client)->events().pop(ctx)) kinds.push_back(ev->ev + (ev->reply_to ? "/reply" : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"hello_ok/reply", "text_delta", "turn_done"}));
  EXPECT_TRUE((*client)->events().closed());
  auto sent = (*client)->send_message("s", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "jcode: connection closed: EOF");
}

TEST_F(ClientTest, EngineClosingFailsTheWaitingRequest) {
  // The fake drops the connection instead of answering create_session, so the shutdown closes the
  // waiting request's slot.
  FakeJcode fake(socket, after_hello([](FakeJcode& f, const Value&) { f.close_connection(); }));
  auto client = dial();
  ASSERT_TRUE(client);
  auto info = (*client)->create_session(ctx, "/w");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "jcode: connection closed: EOF");
  EXPECT_FALSE((*client)->events().pop(ctx));  // closed
  auto again = (*client)->create_session(ctx, "/w");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "jcode: connection closed: EOF");
}

TEST_F(ClientTest, CloseWakesTheBlockedReaderAndTheWaitingRequest) {
  FakeJcode fake(socket, after_hello([](FakeJcode&, const Value&) {}));  // silent after hello
  auto client = dial();
  ASSERT_TRUE(client);
  // The reader now sits in read() on a quiet socket; a request waits too.
  std::optional<base::Result<SessionInfo>> waited;
  std::jthread waiter([&] { waited = (*client)->create_session(ctx, "/w"); });
  // Two lines mean the create_session frame was written, and request registers its slot before
  // writing, so the waiter's slot is registered.
  ASSERT_TRUE(fake.wait_lines(2));
  (*client)->close();
  // Only the reader closes the queue, and it can only do so once it woke.
  EXPECT_FALSE((*client)->events().pop(ctx));
  waiter.join();
  ASSERT_TRUE(waited && !*waited);
  // The reader discards its read failure when stop_ has fired, so the cause is the plain
  // client-closed error rather than an end of stream.
  EXPECT_EQ(waited->error().message(), "jcode: client closed");
  auto sent = (*client)->send_message("s", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "jcode: client closed");
}

TEST_F(ClientTest, RequestEndsWithItsContext) {
  FakeJcode fake(socket, after_hello([](FakeJcode&, const Value&) {}));
  auto client = dial();
  ASSERT_TRUE(client);
  auto cancelled = base::Context::with_cancel(ctx);
  cancelled->cancel();
  // The frame is still written, but the wait returns at once with the context's error under the
  // request's prefix.
  auto info = (*client)->create_session(cancelled, "/w");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "jcode: create_session: context canceled");
}

TEST_F(ClientTest, FullQueueHoldsTheReaderWithoutDroppingEvents) {
  // Fifty more than the queue holds, so the reader must block on a full queue before the test
  // drains it.
  constexpr int kEvents = kEventQueueSize + 50;
  FakeJcode fake(socket);
  auto client = dial();
  ASSERT_TRUE(client);
  std::jthread engine([&] {
    for (int i = 0; i < kEvents; i++) {
      fake.send_json(Value{{"ev", "text_delta"}, {"session_id", "s"}, {"text", std::to_string(i)}});
    }
  });
  EventQueue& events = (*client)->events();
  // The queue fills to exactly its limit and stays there: the reader waits for room instead of
  // dropping the other fifty.
  ASSERT_TRUE(testsupport::poll_until([&] { return events.size() == kEventQueueSize; }));
  for (int i = 0; i < kEvents; i++) {
    auto ev = events.pop(ctx);
    ASSERT_TRUE(ev);
    // Every event arrives in the order sent, including those the reader held back while the queue
    // was full.
    ASSERT_EQ(payload<TextDelta>(*ev)->text, std::to_string(i));
  }
  engine.join();
  // A reader held by a full queue is released by close() as well (the
  // destructor would hang otherwise).
  for (int i = 0; i < static_cast<int>(kEventQueueSize) + 1; i++) {
    fake.send_json(Value{{"ev", "turn_done"}, {"session_id", "s"}});
  }
  ASSERT_TRUE(testsupport::poll_until([&] { return events.size() == kEventQueueSize; }));
  // Dropping the test's reference runs the destructor, whose close() fires stop_ and ends the
  // reader's wait for room, so the join returns.
  client->reset();
}

TEST_F(ClientTest, OverlongLineEndsTheConnection) {
  FakeJcode fake(socket);
  auto client = dial(ClientOptions{.max_line_bytes = 1000});
  ASSERT_TRUE(client);
  // A line of exactly the limit passes.
  std::string at_limit = R"({"ev":"text_delta","session_id":"s","text":")";
  // Pads the text so that the prefix, the padding and the closing quote and brace total 1000
  // bytes, not counting the line feed.
  at_limit += std::string(1000 - at_limit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 1000u);
  fake.send(at_limit + "\n");
  // 3000 bytes with no line feed push the buffered partial line past the limit, which ends the
  // connection.
  fake.send(std::string(3000, 'y'));  // and no line feed
  auto first = (*client)->events().pop(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ev, "text_delta");
  EXPECT_FALSE((*client)->events().pop(ctx));
  auto sent = (*client)->send_message("s", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "jcode: connection closed: jcode: line from engine longer than 1000 bytes");
}

}  // namespace
}  // namespace ostrel::jcode
