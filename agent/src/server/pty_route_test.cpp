// "GET /pty" against the real server and real tmux on a private socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <random>

#include "base/process.h"
#include "cast/recorder.h"
#include "ptyx/redactor.h"
#include "server/test_server.h"
#include "tests/support/net/stream_client.h"

namespace ostrel::server {
namespace {

using harness::TestServer;
using testsupport::WsClient;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace std::chrono_literals;

// One terminal client: gathers the output messages it reads and checks
// their numbers as it goes.
class PtyView {
 public:
  static std::unique_ptr<PtyView> open(TestServer& server, const std::string& workspace_id, int cols = 80,
                                       int rows = 24) {
    auto ws = WsClient::connect(server.address(), "/pty?token=" + TestServer::token(workspace_id));
    if (!ws) {
      ADD_FAILURE() << ws.error().message();
      return nullptr;
    }
    auto view = std::make_unique<PtyView>();
    view->ws = std::move(*ws);
    // As real clients do: the attach client starts without a window size.
    // With cols 0 the viewer never says its size.
    if (cols > 0) view->send({{"t", "resize"}, {"cols", cols}, {"rows", rows}});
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
  // Searches only what came since the last look (and the tail of the rest,
  // where the needle may begin): searching the whole output on every frame
  // slowed a reader of a large output until the server dropped it as stalled.
  bool saw(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    size_t from = 0;
    while (output.find(needle, from) == std::string::npos) {
      from = output.size() >= needle.size() ? output.size() - needle.size() + 1 : 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      json m = next(left);
      if (!m.is_null() && m["t"] != "output") controls.push_back(m);
    }
    return true;
  }
  // Reads until `bytes` of output have come; false when they did not in time.
  bool received(size_t bytes, std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (output.size() < bytes) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      json m = next(left);
      if (!m.is_null() && m["t"] != "output") controls.push_back(m);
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

size_t count_masks(const std::string& text) {
  size_t masks = 0;
  for (size_t at = text.find("***"); at != std::string::npos; at = text.find("***", at + 3)) masks++;
  return masks;
}

// What a terminal shows of `output`: its drawn characters, without escape
// sequences and controls.
std::string drawn(const std::string& output) {
  std::string out;
  ptyx::Redactor::Lexer lexer;
  for (char c : output) {
    if (lexer.draws(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// Every piece of `secret` at least `len` characters long that `text` holds.
std::vector<std::string> pieces_of(const std::string& secret, const std::string& text, size_t len = 8) {
  std::vector<std::string> found;
  for (size_t i = 0; i + len <= secret.size(); ++i) {
    if (text.find(secret.substr(i, len)) != std::string::npos) found.push_back(secret.substr(i, len));
  }
  return found;
}

// A viewer that reads its role and then nothing more, with a small receive
// buffer so that the agent's writes to it soon stall. Raw, so that nothing
// reads behind the test's back.
class StalledViewer {
 public:
  static std::unique_ptr<StalledViewer> open(const std::string& address, const std::string& workspace_id) {
    auto v = std::unique_ptr<StalledViewer>(new StalledViewer());
    v->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(v->fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};
    ::setsockopt(v->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(v->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
    std::string request = "GET /pty?token=" + TestServer::token(workspace_id) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!v->send_all(request)) return nullptr;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(v->fd_, &c, 1, 0) != 1) return nullptr;
      head.push_back(c);
    }
    if (head.find(" 101 ") == std::string::npos) return nullptr;
    return v;
  }
  ~StalledViewer() { ::close(fd_); }

  // The first frame: a short unmasked text frame.
  std::string first_message() {
    unsigned char h[2];
    if (!recv_all(h, 2) || (h[1] & 0x7f) > 125) return {};
    std::string payload(h[1] & 0x7f, '\0');
    if (!recv_all(payload.data(), payload.size())) return {};
    return payload;
  }
  // A text frame with a zero mask key, which leaves the payload as it is.
  bool send_text(const std::string& text) {
    std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
    return text.size() <= 125 && send_all(frame + text);
  }
  // Reads whatever the agent managed to send; true once the connection has
  // ended (not merely paused for ten seconds).
  bool ended() {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  StalledViewer() = default;
  bool send_all(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  bool recv_all(void* p, size_t n) {
    return ::recv(fd_, p, n, MSG_WAITALL) == static_cast<ssize_t>(n);
  }
  int fd_ = -1;
};

// Prints what it computes, so the printed text proves the typing ran.
std::string command(int n) { return fmt::format("echo $(({} * 1000 + 1))\r", n); }
std::string result(int n) { return std::to_string(n * 1000 + 1); }

class PtyRouteTest : public ::testing::Test {
 protected:
  TestServer server_{harness::TestServerOptions{.workspace = true}};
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
  EXPECT_TRUE(testsupport::poll_until([] { return harness::zombie_children() == 0; }));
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

// Sizes a viewer may ask for are clamped to what tmux can serve, for the
// writer and a reader alike.
TEST_F(PtyRouteTest, ResizeIsClampedTo1000ColumnsAndRows) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto writer = PtyView::open(server_, "a");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->next(), kWriter);
  auto reader = PtyView::open(server_, "a");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->next(), kReader);

  ASSERT_TRUE(writer->send({{"t", "resize"}, {"cols", 65535}, {"rows", 65535}}));
  ASSERT_TRUE(reader->send({{"t", "resize"}, {"cols", 120}, {"rows", 1001}}));
  auto client_sizes = [&] {
    std::string out;
    server_.tmux().run({"list-clients", "-F", "#{client_width}x#{client_height}"}, &out);
    return out;
  };
  EXPECT_TRUE(testsupport::poll_until([&] {
    std::string s = client_sizes();
    return s.find("1000x1000") != std::string::npos && s.find("120x1000") != std::string::npos;
  })) << client_sizes();
}

TEST_F(PtyRouteTest, SecretsTypedInPiecesAreMaskedInTheOutput) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto view = PtyView::open(server_, "a");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->next(), kWriter);
  view->settle();
  int n = 0;
  for (const std::string& secret : {harness::kApiKey, harness::kSecret}) {
    SCOPED_TRACE(secret);
    size_t half = secret.size() / 2;
    std::string first = "echo " + secret.substr(0, half);
    ASSERT_TRUE(view->type(first));
    // The pane has drawn the first half before the second is typed, so the
    // halves reach the masking apart.
    ASSERT_TRUE(testsupport::poll_until([&] { return server_.capture("ws-a").find(first) != std::string::npos; }));
    // Each line's output is awaited before the next is typed: typed-ahead
    // keys are echoed into the middle of the previous command's output.
    ASSERT_TRUE(view->type(secret.substr(half) + "; " + command(++n)));
    ASSERT_TRUE(view->saw(result(n)));
  }
  EXPECT_THAT(view->output, Not(HasSubstr(harness::kApiKey)));
  EXPECT_THAT(view->output, Not(HasSubstr(harness::kSecret)));
  // Each secret is typed (echoed) and printed: four masks at least.
  EXPECT_GE(count_masks(view->output), 4u) << view->output;
  // The pane itself holds the secret: only what leaves the agent is masked.
  EXPECT_THAT(server_.capture("ws-a"), HasSubstr(harness::kApiKey));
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

// Keys the terminal does not take pile up only so far: past that the
// writer's messages wait unread (a ping too), and once tmux takes keys
// again the reading resumes.
TEST_F(PtyRouteTest, KeysTheTerminalDoesNotTakeHoldBackTheWritersMessages) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh", "-c", "cat > /dev/null"}));
  auto writer = PtyView::open(server_, "a");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->next(), kWriter);
  writer->settle();
  std::string pid_text;
  ASSERT_TRUE(server_.tmux().run({"display-message", "-p", "#{pid}"}, &pid_text));
  const pid_t tmux_server = std::stoi(pid_text);
  // A stopped tmux server reads no keys from any client.
  ASSERT_EQ(::kill(tmux_server, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{tmux_server};

  // More than the terminal's buffers and the agent's bound together.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(writer->type(std::string(4000, 'k')));
  ASSERT_TRUE(writer->send({{"t", "ping"}}));
  EXPECT_TRUE(writer->next_control(500ms).is_null()) << "the ping waits behind the keys";
  ASSERT_EQ(::kill(tmux_server, SIGCONT), 0);
  EXPECT_EQ(writer->next_control(), json({{"t", "pong"}}));
}

TEST_F(PtyRouteTest, AttachThatCannotStartSendsOnlyExit1AndCloses) {
  // No tmux to be found: the attach client cannot start.
  testsupport::TempDir empty;
  std::string saved = getenv("PATH");
  setenv("PATH", empty.str().c_str(), 1);
  auto ws = WsClient::connect(server_.address(), "/pty?token=" + TestServer::token("a"));
  std::optional<base::Result<std::string>> first;
  if (ws) first = (*ws)->read();
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE(*first) << first->error().message();
  EXPECT_EQ(**first, "{\"t\":\"exit\",\"code\":1}\n");
  EXPECT_TRUE((*ws)->wait_ended());
  EXPECT_FALSE((*ws)->read(0ms)) << "nothing else";
}

// Viewers with a short write deadline, for the one that stops reading.
class PtyStallTest : public ::testing::Test {
 protected:
  static StreamSettings settings() {
    StreamSettings s;
    s.pty_write_deadline = std::chrono::milliseconds(3000);
    return s;
  }
  TestServer server_{harness::TestServerOptions{.workspace = true, .streams = settings()}};
};

// A viewer that stops reading is dropped once a frame to it misses the
// deadline, its attach client killed; the writer's departure, which must
// tell it that it writes now, does not wait on it for longer, and the next
// reader takes over.
TEST_F(PtyStallTest, ViewerThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto writer = PtyView::open(server_, "a");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->next(), kWriter);
  auto stalled = StalledViewer::open(server_.address(), "a");
  ASSERT_TRUE(stalled);
  EXPECT_EQ(json::parse(stalled->first_message()), kReader);
  auto reader = PtyView::open(server_, "a");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->next(), kReader);
  // Large screens full of colour changes: tmux sends a slow client only a
  // redraw now and then, and these make every redraw large.
  const json big = {{"t", "resize"}, {"cols", 250}, {"rows", 80}};
  ASSERT_TRUE(stalled->send_text(big.dump()));
  ASSERT_TRUE(writer->send(big));
  ASSERT_TRUE(reader->send(big));
  ASSERT_TRUE(writer->type("l=$(printf '\\033[31mX\\033[32mY%.0s' $(seq 125)); yes \"$l\" | head -n 10000000\r"));

  // Once the reader has had more than the stalled viewer's buffers can
  // hold, the writer leaves while frames to that viewer are stuck (or after
  // it was dropped): either way the next reader takes over.
  // The bounds below are for a sanitized build on a loaded machine, where
  // the reader drains what is queued ahead of its role message at some
  // hundred KiB/s: up to 40 s were seen with eight busy processes per core.
  ASSERT_TRUE(reader->received(6u << 20, 120s)) << reader->output.size();
  writer->ws->drop();

  EXPECT_EQ(reader->next_control(120s), kWriter) << "the stalled viewer was dropped and the next reader took over";
  ASSERT_TRUE(reader->type("\x03"));  // ends the output
  EXPECT_TRUE(stalled->ended());
  EXPECT_TRUE(testsupport::poll_until([&] {
    std::string clients;
    server_.tmux().run({"list-clients", "-F", "#{client_pid}"}, &clients);
    return std::count(clients.begin(), clients.end(), '\n') == 1;
  })) << "only the reader's attach client is left";
  // The interrupt cuts the output anywhere, even right after the ESC that
  // opens a colour change. The terminal's echo of it, "^C", then makes that
  // "ESC ^", which opens a privacy message: tmux takes all the pane prints
  // after it (prompt and result too) as part of that message until a string
  // terminator, so the command prints one (ESC \) first.
  ASSERT_TRUE(reader->type("printf '\\033\\\\'; " + command(2)));
  // Behind the result may still be a backlog of the interrupted output,
  // which a loaded machine takes long to redraw and relay.
  EXPECT_TRUE(reader->saw(result(2), 60s))
      << reader->output.size() << " bytes, ending with: "
      << reader->output.substr(reader->output.size() - std::min<size_t>(reader->output.size(), 400));
}

// Secrets as a terminal draws them: wrapped into rows at narrow widths,
// with colour changes between their characters, and again in full when a
// viewer attaches or the writer's resize makes tmux redraw the screen.
// No piece of eight characters or more of either secret reaches a viewer.
TEST_F(PtyRouteTest, SecretsDrawnInPiecesAreMaskedWhereverTheyFall) {
  testsupport::TempDir dir;
  // Printed from files, so that the typed commands hold no part of them.
  std::string plain = harness::kApiKey + " " + harness::kSecret + "\n";
  std::string coloured;
  for (char c : harness::kApiKey + harness::kSecret) {
    coloured += std::string(c % 2 ? "\x1b[1;31m" : "\x1b[0m") + c;
  }
  coloured += "\x1b[0m\n";
  testsupport::write_file(dir.path() / "plain", plain);
  testsupport::write_file(dir.path() / "coloured", coloured);

  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto narrow = PtyView::open(server_, "a", 30, 20);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->next(), kWriter);
  narrow->settle();
  ASSERT_TRUE(narrow->type("cat " + (dir.path() / "plain").string() + " " + (dir.path() / "coloured").string() +
                           "; " + command(1)));
  ASSERT_TRUE(narrow->saw(result(1)));

  // A viewer of another width sees the window as the writer sized it; the
  // writer's resizes make tmux redraw everyone's screen, rewrapped, there
  // and back.
  auto wide = PtyView::open(server_, "a", 47, 22);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->next(), kReader);
  ASSERT_TRUE(narrow->send({{"t", "resize"}, {"cols", 47}, {"rows", 22}}));
  ASSERT_TRUE(narrow->type(command(2)));
  ASSERT_TRUE(wide->saw(result(2)));
  ASSERT_TRUE(narrow->send({{"t", "resize"}, {"cols", 30}, {"rows", 20}}));
  ASSERT_TRUE(narrow->type(command(3)));
  ASSERT_TRUE(narrow->saw(result(3)));
  ASSERT_TRUE(wide->saw(result(3)));

  // And one that attaches last gets the screen drawn in full.
  auto late = PtyView::open(server_, "a", 30, 20);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->next(), kReader);
  ASSERT_TRUE(narrow->type(command(4)));
  ASSERT_TRUE(late->saw(result(4)));

  for (PtyView* view : {narrow.get(), wide.get(), late.get()}) {
    std::string shown = drawn(view->output);
    EXPECT_THAT(pieces_of(harness::kApiKey, shown), ::testing::IsEmpty()) << shown;
    EXPECT_THAT(pieces_of(harness::kSecret, shown), ::testing::IsEmpty()) << shown;
    EXPECT_GE(count_masks(shown), 2u) << shown;
  }
  // The pane itself holds the secrets: only what leaves the agent is masked.
  EXPECT_THAT(server_.capture("ws-a"), HasSubstr(harness::kApiKey.substr(0, 20)));
}

// The screen a viewer sees, as a real terminal emulator draws the stream,
// against tmux's own screen of the pane: every cell's character, colours and
// attributes, and the cursor. A "*" where tmux has a character of a secret
// is the mask, not a fault.

namespace fs = std::filesystem;

struct ScreenDiff {
  int wrong = -1;  // cells that differ, masks aside
  int masked = 0;
  std::string samples;  // the first wrong cells
  json cursor;          // the stream's, [x, y]
  json tmux_cursor;
  std::string text;  // the stream's screen, rows joined
};

std::string describe(const ScreenDiff& d) {
  return fmt::format("{} wrong, {} masked, cursor {} (tmux {}): {}", d.wrong, d.masked, d.cursor.dump(),
                     d.tmux_cursor.dump(), d.samples);
}

// Renders `stream` on a terminal of `cols` x `rows` and compares it with the
// pane's screen now; the pane must be idle.
ScreenDiff compare_with_tmux(TestServer& server, const std::string& session, const std::string& stream) {
  ScreenDiff diff;
  const fs::path modules = fs::path(LUMARIS_BINARY_DIR) / "terminal_emulator" / "node_modules";
  if (!fs::exists(modules / "@xterm" / "headless")) {
    ADD_FAILURE() << "no terminal emulator in " << modules << ": scripts/test.sh installs it (npm ci)";
    return diff;
  }
  std::string pane;
  std::string capture;
  server.tmux().run({"display-message", "-p", "-t", tmux::pane_target(session),
                     "#{pane_width} #{pane_height} #{cursor_x} #{cursor_y}"},
                    &pane);
  server.tmux().run({"capture-pane", "-p", "-e", "-N", "-t", tmux::pane_target(session)}, &capture);
  int cols = 0, rows = 0, x = -1, y = -1;
  if (std::sscanf(pane.c_str(), "%d %d %d %d", &cols, &rows, &x, &y) != 4) {
    ADD_FAILURE() << "no pane " << session << ": " << pane;
    return diff;
  }
  diff.tmux_cursor = json::array({x, y});

  testsupport::TempDir dir;
  testsupport::write_file(dir.path() / "stream", stream);
  testsupport::write_file(dir.path() / "capture", capture);
  base::Command cmd;
  cmd.argv = {"node", std::string(LUMARIS_SOURCE_DIR) + "/tests/terminal_emulator/screen.js", std::to_string(cols),
              std::to_string(rows), (dir.path() / "stream").string(), (dir.path() / "capture").string()};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("NODE_PATH=" + modules.string());
  cmd.env = std::move(env);
  auto ran = base::run(base::Context::background(), cmd);
  if (!ran.ok()) {
    ADD_FAILURE() << "render screen: " << ran.error->message() << ": " << ran.err;
    return diff;
  }
  json out = json::parse(ran.out);
  diff.wrong = out["wrong"];
  diff.masked = out["masked"];
  diff.samples = out["samples"].dump();
  diff.cursor = out["cursor"];
  diff.text = out["text"];
  return diff;
}

// The screen is tmux's, secrets masked cell for cell (`masked` cells, when
// given) and never shown.
void expect_tmux_screen(TestServer& server, const std::string& stream, const std::string& what,
                        std::optional<size_t> masked = std::nullopt) {
  SCOPED_TRACE(what);
  ScreenDiff d = compare_with_tmux(server, "ws-a", stream);
  EXPECT_EQ(d.wrong, 0) << describe(d);
  EXPECT_EQ(d.cursor, d.tmux_cursor) << describe(d);
  if (masked) {
    EXPECT_EQ(static_cast<size_t>(d.masked), *masked) << describe(d);
  }
  EXPECT_THAT(pieces_of(harness::kApiKey, d.text), ::testing::IsEmpty()) << d.text;
}

std::string cast_output(const fs::path& path) {
  std::string text = testsupport::read_file(path);
  std::string out;
  size_t line_end = text.find('\n');
  for (size_t at = line_end + 1; at < text.size(); at = line_end + 1) {
    line_end = text.find('\n', at);
    if (line_end == std::string::npos) break;
    out += json::parse(text.substr(at, line_end - at))[2].get<std::string>();
  }
  return out;
}

std::string pane_size(TestServer& server) {
  std::string out;
  server.tmux().run({"display-message", "-p", "-t", tmux::pane_target("ws-a"), "#{window_width}x#{window_height}"},
                    &out);
  return out;
}

// A key drawn in colour a character at a time and wrapped into the next row,
// then inside vim as it opens, deletes before it and inserts a line above it:
// every cell outside the key is tmux's, on the stream and in the recording.
TEST_F(PtyRouteTest, ScreenKeepsItsLayoutAroundAMaskedSecret) {
  const std::string& key = harness::kApiKey;
  testsupport::TempDir dir;
  std::string coloured = std::string(45, '.');
  for (char c : key) coloured += std::string(c % 2 ? "\x1b[1;31m" : "\x1b[0;44m") + c;
  coloured += "\x1b[0m after\n";
  testsupport::write_file(dir.path() / "coloured", coloured);
  testsupport::write_file(dir.path() / "notes",
                          "first line\nkey: " + std::string(40, '-') + key + " the rest of its line\nlast line\n");

  // The shell starts on the first line typed, so that the recording sees the
  // screen from its first character.
  ASSERT_TRUE(server_.tmux().run(
      {"new-session", "-d", "-s", "ws-a", "-x", "60", "-y", "20", "sh", "-c", "read go; exec sh"}));
  ASSERT_TRUE(server_.tmux().run({"set-option", "-t", tmux::pane_target("ws-a"), "status", "off"}));
  auto view = PtyView::open(server_, "a", 60, 20);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->next(), kWriter);
  ASSERT_TRUE(testsupport::poll_until([&] { return pane_size(server_) == "60x20\n"; })) << pane_size(server_);
  auto recorder = cast::new_session_recorder("ws-a", server_.service().tmux().settings(), dir.path() / "cast",
                                             cast::Options{.secrets = {key}});
  ASSERT_TRUE(recorder->start(base::Context::background()));
  ASSERT_TRUE(view->type("\r"));

  ASSERT_TRUE(view->type("cat " + (dir.path() / "coloured").string() + "; " + command(1)));
  ASSERT_TRUE(view->saw(result(1)));
  view->settle();
  expect_tmux_screen(server_, view->output, "in colour and wrapped", key.size());

  // Escape leaves insert mode at once, and no mode line is drawn late.
  ASSERT_TRUE(view->type("vim -u NONE -N -i NONE -n -c 'set ttimeout ttimeoutlen=0 noshowmode' " +
                         (dir.path() / "notes").string() + "\r"));
  ASSERT_TRUE(testsupport::poll_until([&] { return server_.capture("ws-a").find("last line") != std::string::npos; }));
  view->settle();
  expect_tmux_screen(server_, view->output, "drawn by vim", key.size());
  ASSERT_TRUE(view->type("2G0xxOinserted\x1b"));
  // Out of insert mode, the cursor rests on the "d" of the line put in.
  auto cursor = [&] {
    std::string out;
    server_.tmux().run({"display-message", "-p", "-t", tmux::pane_target("ws-a"), "#{cursor_x},#{cursor_y}"}, &out);
    return out;
  };
  ASSERT_TRUE(testsupport::poll_until([&] {
    return server_.capture("ws-a").find("inserted") != std::string::npos && cursor() == "7,1\n";
  })) << cursor();
  view->settle();
  expect_tmux_screen(server_, view->output, "redrawn by vim in part");
  ASSERT_TRUE(view->type(":q!\r"));
  // vim drops keys typed ahead as it ends.
  ASSERT_TRUE(testsupport::poll_until([&] { return server_.capture("ws-a").find("last line") == std::string::npos; }));
  ASSERT_TRUE(view->type(command(2)));
  ASSERT_TRUE(view->saw(result(2)));
  view->settle();
  expect_tmux_screen(server_, view->output, "back at the shell", key.size());
  EXPECT_THAT(pieces_of(key, drawn(view->output)), ::testing::IsEmpty());

  ASSERT_TRUE(recorder->stop(base::Context::background()));
  std::string recorded = cast_output(dir.path() / "cast" / "session.cast");
  expect_tmux_screen(server_, recorded, "replayed from the recording", key.size());
  EXPECT_THAT(pieces_of(key, drawn(recorded)), ::testing::IsEmpty());
}

// Output whose last character could begin a secret (the "s" of "sk-ant-")
// is held back only while more may follow: an idle screen shows it.
TEST_F(PtyRouteTest, IdleScreenEndingInTheBeginningOfASecretIsShownWhole) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto view = PtyView::open(server_, "a");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->next(), kWriter);
  view->settle();
  ASSERT_TRUE(view->type("printf 'it is %s' yes; sleep 60\r"));
  ASSERT_TRUE(testsupport::poll_until([&] { return server_.capture("ws-a").find("it is yes") != std::string::npos; }));
  EXPECT_TRUE(view->saw("it is yes", 200ms)) << "the held-back \"s\" goes out after a short quiet time";
  view->settle(100ms);
  expect_tmux_screen(server_, view->output, "idle");
}

// The window has the writer's size. A reader of another size, and one that
// never says its size, change neither the window nor the writer's screen; a
// reader that becomes the writer brings its own size, if it said one.
TEST_F(PtyRouteTest, ViewersOfOtherSizesLeaveTheWritersScreenAlone) {
  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto writer = PtyView::open(server_, "a", 100, 30);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->next(), kWriter);
  ASSERT_TRUE(testsupport::poll_until([&] { return pane_size(server_) == "100x30\n"; })) << pane_size(server_);
  ASSERT_TRUE(writer->type("seq 1 40; " + command(1)));
  ASSERT_TRUE(writer->saw(result(1)));

  auto other = PtyView::open(server_, "a", 120, 35);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->next(), kReader);
  auto sizeless = PtyView::open(server_, "a", 0, 0);
  ASSERT_TRUE(sizeless);
  EXPECT_EQ(sizeless->next(), kReader);
  other->settle();
  sizeless->settle();
  ASSERT_TRUE(writer->type(command(2)));
  ASSERT_TRUE(writer->saw(result(2)));
  writer->settle();
  EXPECT_EQ(pane_size(server_), "100x30\n");
  expect_tmux_screen(server_, writer->output, "the writer's, with readers of other sizes");

  writer->ws->drop();
  EXPECT_EQ(other->next_control(), kWriter);
  EXPECT_TRUE(testsupport::poll_until([&] { return pane_size(server_) == "120x35\n"; })) << pane_size(server_);
  other->ws->drop();
  EXPECT_EQ(sizeless->next_control(), kWriter);
  ASSERT_TRUE(sizeless->type(command(3)));
  ASSERT_TRUE(sizeless->saw(result(3)));
  EXPECT_EQ(pane_size(server_), "120x35\n") << "a writer that never said its size leaves the window as it is";
}

// A burst of coloured, wrapped, wide and narrow text, then a viewer that
// attaches afterwards and gets the screen drawn in full.
TEST_F(PtyRouteTest, BurstAndAttachRedrawShowTmuxsScreen) {
  testsupport::TempDir dir;
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"plain", "\x1b[1mbold\x1b[22m", "\x1b[38;5;202mamber\x1b[39m",
                                          "\x1b[44;97mboxed\x1b[0m", "caf\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87",
                                          "\x1b[7minverse\x1b[27m", "\x1b[38;2;10;200;30mrgb\x1b[0m"};
  std::string burst;
  while (burst.size() < (1u << 20)) {
    for (int i = 0, n = 1 + static_cast<int>(rng() % 30); i < n; ++i) burst += words[rng() % words.size()] + " ";
    burst += "\n";
  }
  testsupport::write_file(dir.path() / "burst", burst);

  ASSERT_TRUE(server_.start_session("ws-a", {"sh"}));
  auto writer = PtyView::open(server_, "a");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->next(), kWriter);
  writer->settle();
  ASSERT_TRUE(writer->type("cat " + (dir.path() / "burst").string() + "; " + command(1)));
  ASSERT_TRUE(writer->saw(result(1), 60s));
  writer->settle();
  expect_tmux_screen(server_, writer->output, "after the burst");

  auto late = PtyView::open(server_, "a");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->next(), kReader);
  late->settle();
  expect_tmux_screen(server_, late->output, "drawn for a viewer that attached last");
}

}  // namespace
}  // namespace ostrel::server
