// "GET /pty" against the real server and real tmux on a private socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/test_stream_server.h"
#include "tests/support/net/stream_client.h"

namespace ostrel::server {
namespace {

using stream_testing::StreamServer;
using testsupport::WsClient;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

// One terminal client: gathers the output messages it reads and checks
// their numbers as it goes.
class PtyView {
 public:
  static std::unique_ptr<PtyView> open(StreamServer& server, const std::string& workspace_id) {
    auto ws = WsClient::connect(server.address(), "/pty?token=" + StreamServer::token(workspace_id));
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      return nullptr;
    }
    auto view = std::make_unique<PtyView>();
    view->ws = std::move(*ws);
    // As real clients do: the attach client starts without a window size.
    view->send({{"t", "resize"}, {"cols", 80}, {"rows", 24}});
    return view;
  }

  // The next message of any kind; null when none came in time.
  json next(std::chrono::milliseconds timeout = 10s) {
    auto frame = ws->read(timeout);
    if (!frame) return nullptr;
    EXPECT_TRUE(frame->ends_with("\n"));
    json m = json::parse(*frame);
    if (m["t"] == "output") {
      int64_t seq = m["seq"];
      EXPECT_GT(seq, last_seq) << "numbers only grow";
      last_seq = seq;
      output += m["data"].get<std::string>();
    }
    return m;
  }
  // The next message that is not output; null when none came in time.
  json next_control(std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return nullptr;
      json m = next(left);
      if (m.is_null() || m["t"] != "output") return m;
    }
  }
  bool saw(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (output.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      json m = next(left);
      if (!m.is_null()) controls.push_back(m);
    }
    return true;
  }
  // Reads until the terminal has been quiet for `quiet` (the first screen
  // drawn, say), at most `limit`.
  void settle(std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      json m = next(quiet);
      if (m.is_null()) return;
      if (m["t"] != "output") controls.push_back(m);
    }
  }
  bool send(const json& m) { return ws->write_text(m.dump()).has_value(); }
  bool type(const std::string& keys) { return send({{"t", "input"}, {"data", keys}}); }

  std::unique_ptr<WsClient> ws;
  std::string output;
  int64_t last_seq = -1;
  std::vector<json> controls;  // non-output messages met while waiting for output
};

const json kWriter = {{"t", "role"}, {"writer", true}};
const json kReader = {{"t", "role"}, {"writer", false}};

class PtyRouteTest : public ::testing::Test {
 protected:
  // Prints what it computes, so the printed text proves the typing ran.
  static std::string command(int n) { return fmt::format("echo $(({} * 1000 + 1))\r", n); }
  static std::string result(int n) { return std::to_string(n * 1000 + 1); }

  StreamServer server_;
};

TEST_F(PtyRouteTest, FirstViewerWritesOthersReadAndTheOldestReaderTakesOver) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  // Each is registered before the next connects, so the order is known.
  auto first = PtyView::open(server_, "a");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next(), kWriter);
  auto second = PtyView::open(server_, "a");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->next(), kReader);
  auto third = PtyView::open(server_, "a");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->next(), kReader);

  ASSERT_TRUE(second->type(command(7)));
  ASSERT_TRUE(first->type(command(3)));
  EXPECT_TRUE(first->saw(result(3)));
  EXPECT_TRUE(second->saw(result(3))) << "readers watch the same session";
  EXPECT_THAT(server_.capture("ws-a"), Not(HasSubstr(result(7))));

  first->ws->drop();
  EXPECT_EQ(second->next_control(), kWriter);
  EXPECT_TRUE(third->next_control(500ms).is_null()) << "the third stays a reader, untold";
  ASSERT_TRUE(second->type(command(5)));
  EXPECT_TRUE(third->saw(result(5)));
  ASSERT_TRUE(third->type(command(9)));
  EXPECT_TRUE(second->saw(result(5)));
  EXPECT_THAT(server_.capture("ws-a"), Not(HasSubstr(result(9))));

  // Every connection's attach client is killed and reaped when it ends; the
  // session lives on.
  second->ws->drop();
  third->ws->drop();
  EXPECT_TRUE(testsupport::poll_until([&] {
    std::string clients;
    server_.tmux().run({"list-clients", "-t", tmux::session_target("ws-a")}, &clients);
    return clients.empty();
  }));
  EXPECT_TRUE(testsupport::poll_until([] { return stream_testing::zombie_children() == 0; }));
  EXPECT_TRUE(server_.tmux().run({"has-session", "-t", tmux::session_target("ws-a")}));
}

TEST_F(PtyRouteTest, OversizeMessageClosesWith1009AndOnlyPromotesTheReader) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto writer = PtyView::open(server_, "a");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->next(), kWriter);
  auto reader = PtyView::open(server_, "a");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->next(), kReader);
  ASSERT_TRUE(writer->type(std::string(70000, 'x')));
  ASSERT_TRUE(writer->ws->wait_ended());
  EXPECT_EQ(writer->ws->close_code(), 1009);
  EXPECT_EQ(reader->next_control(), kWriter);
  ASSERT_TRUE(reader->type(command(4)));
  EXPECT_TRUE(reader->saw(result(4)));
}

TEST_F(PtyRouteTest, PingResizeAndMessagesToIgnore) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto writer = PtyView::open(server_, "a");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->next(), kWriter);
  auto reader = PtyView::open(server_, "a");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->next(), kReader);

  auto client_sizes = [&] {
    std::string out;
    server_.tmux().run({"list-clients", "-F", "#{client_width}x#{client_height}"}, &out);
    return out;
  };
  ASSERT_TRUE(writer->ws->write_text("not json"));
  ASSERT_TRUE(writer->send({{"t", "bogus"}}));
  ASSERT_TRUE(writer->send({{"t", "resize"}, {"cols", 0}, {"rows", 30}}));
  ASSERT_TRUE(writer->send({{"t", "resize"}, {"cols", 100}, {"rows", 70000}}));
  ASSERT_TRUE(writer->send({{"t", "ping"}}));
  EXPECT_EQ(writer->next_control(), json({{"t", "pong"}})) << "nothing answers the others";
  // Binary frames are read the same way.
  ASSERT_TRUE(reader->ws->write_binary(R"({"t":"resize","cols":91,"rows":33})"));
  ASSERT_TRUE(writer->send({{"t", "resize"}, {"cols", 101}, {"rows", 31}}));
  EXPECT_TRUE(testsupport::poll_until([&] {
    std::string s = client_sizes();
    return s.find("101x31") != std::string::npos && s.find("91x33") != std::string::npos;
  })) << client_sizes();
}

TEST_F(PtyRouteTest, SecretsTypedInPiecesAreMaskedInTheOutput) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto view = PtyView::open(server_, "a");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->next(), kWriter);
  // Typed, as a person would, once the first screen is drawn: masking works
  // on the output as it streams, so a full redraw that falls between the
  // pieces (the first screen, another viewer's resize) can still place them
  // side by side on the screen without the secret ever being contiguous.
  view->settle();
  for (const std::string& secret : {stream_testing::kApiKey, stream_testing::kAgentSecret}) {
    SCOPED_TRACE(secret);
    size_t half = secret.size() / 2;
    ASSERT_TRUE(view->type("echo " + secret.substr(0, half)));
    std::this_thread::sleep_for(50ms);  // past a batch: the halves leave apart
    ASSERT_TRUE(view->type(secret.substr(half) + "\r"));
  }
  ASSERT_TRUE(view->type(command(6)));
  ASSERT_TRUE(view->saw(result(6)));
  EXPECT_THAT(view->output, Not(HasSubstr(stream_testing::kApiKey)));
  EXPECT_THAT(view->output, Not(HasSubstr(stream_testing::kAgentSecret)));
  // Each secret is typed (echoed) and printed: four masks at least.
  size_t masks = 0;
  for (size_t at = view->output.find("***"); at != std::string::npos; at = view->output.find("***", at + 3)) masks++;
  EXPECT_GE(masks, 4u) << view->output;
  // The pane itself holds the secret: only what leaves the agent is masked.
  EXPECT_THAT(server_.capture("ws-a"), HasSubstr(stream_testing::kApiKey));
}

TEST_F(PtyRouteTest, SessionEndSendsTheRestOfTheOutputThenExitAndStaysOpen) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto view = PtyView::open(server_, "a");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->next(), kWriter);
  // The last words are short: the masking holds back the end of the output
  // until the session's end releases it.
  ASSERT_TRUE(view->type("printf 'last-%s' words; sleep 0.3; exit\r"));
  json exit = view->next_control();
  EXPECT_EQ(exit, json({{"t", "exit"}, {"code", 0}}));
  EXPECT_THAT(view->output, HasSubstr("last-words"));
  EXPECT_THAT(view->output, HasSubstr("[exited]")) << "the attach client's last words too";
  ASSERT_TRUE(view->send({{"t", "ping"}}));
  EXPECT_EQ(view->next_control(), json({{"t", "pong"}})) << "the connection stays open";
}

TEST_F(PtyRouteTest, TargetIsExactAndAMissingSessionEndsWithTmuxComplaint) {
  ASSERT_TRUE(server_.start_session("ws-a1", {"sh"}));
  auto view = PtyView::open(server_, "a");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->next(), kWriter);
  ASSERT_TRUE(view->type(command(8)));
  EXPECT_EQ(view->next_control(), json({{"t", "exit"}, {"code", 0}}));
  EXPECT_THAT(view->output, HasSubstr("can't find session"));
  EXPECT_THAT(server_.capture("ws-a1"), Not(HasSubstr(result(8))));
}

TEST_F(PtyRouteTest, AttachThatCannotStartSendsOnlyExit1AndCloses) {
  // No tmux to be found: the attach client cannot start.
  testsupport::TempDir empty;
  std::string saved = getenv("PATH");
  setenv("PATH", empty.str().c_str(), 1);
  auto ws = WsClient::connect(server_.address(), "/pty?token=" + StreamServer::token("a"));
  std::optional<base::Result<std::string>> first;
  if (ws) first = (*ws)->read();
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE(*first) << first->error().message();
  EXPECT_EQ(**first, "{\"t\":\"exit\",\"code\":1}\n");
  EXPECT_TRUE((*ws)->wait_ended());
  EXPECT_FALSE((*ws)->read(0ms)) << "nothing else";
}

}  // namespace
}  // namespace ostrel::server
