// The engine adapter over a real client and the engine stand-in: sessions,
// routing and the transcripts it writes.
#include "jcode/adapter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "tests/fake_jcode/fake_jcode.h"
#include "tests/support/support.h"

namespace ostrel::jcode {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeJcode;
using Value = base::json::Value;
using namespace std::chrono_literals;

class AdapterTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::string root = (tmp.path() / "root").string();
  base::ContextPtr ctx = base::Context::with_timeout(base::Context::background(), 20s);
  // Declared before the adapter, so destroyed after it.
  std::unique_ptr<FakeJcode> fake;
  std::unique_ptr<EngineAdapter> engine;

  void SetUp() override { serve(FakeJcode::standard); }

  // Replaces the engine (and the adapter over it) with one that answers through `handler`.
  void serve(FakeJcode::Handler handler) {
    engine.reset();
    fake.reset();
    fake = std::make_unique<FakeJcode>((tmp.path() / "jcode.sock").string(), std::move(handler));
    auto client = Client::dial(ctx, fake->path(), kDefaultClientName);
    ASSERT_TRUE(client) << client.error().message();
    engine = std::make_unique<EngineAdapter>(*client, root);
  }

  void emit(const std::string& session, std::string_view kind, Value more = Value::object()) {
    Value v{{"ev", kind}, {"session_id", session}};
    v.update(more);
    fake->send_json(v);
  }

  // The transcript's lines as (uuid, text of the last block).
  std::vector<std::pair<std::string, std::string>> records(const std::string& ws) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string text = testsupport::read_file(engine->transcript_path(ws));
    size_t start = 0, eol;
    while ((eol = text.find('\n', start)) != std::string::npos) {
      auto v = base::json::parse(text.substr(start, eol - start), base::json::Extent::kWholeText);
      EXPECT_TRUE(v);
      if (v) out.emplace_back((*v)["uuid"], (*v)["message"]["content"].back().value("text", ""));
      start = eol + 1;
    }
    return out;
  }

  bool last_record_is(const std::string& ws, const std::string& uuid, const std::string& text) {
    return testsupport::poll_until([&] {
      auto r = records(ws);
      return !r.empty() && r.back() == std::make_pair(uuid, text);
    });
  }
};

TEST_F(AdapterTest, MessageTurnsBecomeTranscriptRecords) {
  EXPECT_EQ(engine->conversation_log("w1"), "");
  EXPECT_FALSE(engine->active("w1"));
  ASSERT_TRUE(engine->start_session(ctx, "w1", "/work/tree"));
  EXPECT_TRUE(engine->active("w1"));
  EXPECT_EQ(engine->conversation_log("w1"), root + "/conversations/w1.jsonl");
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(root + "/conversations/w1.jsonl").permissions(),
            static_cast<fs::perms>(0644 & ~mask));

  ASSERT_TRUE(engine->send_message("w1", "hi"));
  EXPECT_TRUE(last_record_is("w1", "jc-1-0", "echo: hi"));
  ASSERT_TRUE(engine->send_message("w1", "again"));
  EXPECT_TRUE(last_record_is("w1", "jc-1-1", "echo: again"));
  ASSERT_TRUE(fake->wait_lines(4));
  EXPECT_EQ(fake->lines()[1], R"({"v":1,"id":1,"req":"create_session","working_dir":"/work/tree"})");
  EXPECT_EQ(fake->lines()[2], R"({"v":1,"id":2,"req":"send_message","session_id":"jc-1","content":"hi"})");

  // A second start of a registered workspace asks the engine nothing and
  // keeps the transcript.
  size_t before = records("w1").size();
  ASSERT_TRUE(engine->start_session(ctx, "w1", "/work/tree"));
  ASSERT_TRUE(engine->send_message("w1", "third"));
  EXPECT_TRUE(last_record_is("w1", "jc-1-2", "echo: third"));
  EXPECT_GT(records("w1").size(), before);
  EXPECT_EQ(fake->lines()[4], R"({"v":1,"id":4,"req":"send_message","session_id":"jc-1","content":"third"})");
}

TEST_F(AdapterTest, TickWritesOpenTurnAndStopThenStartBeginsAfresh) {
  ASSERT_TRUE(engine->start_session(ctx, "w1", "/t"));
  // No turn_done: only the tick writes this.
  emit("jc-1", "text_delta", {{"text", "partial"}});
  ASSERT_TRUE(last_record_is("w1", "jc-1-0", "partial"));

  engine->stop_session("w1");
  EXPECT_FALSE(engine->active("w1"));
  auto send = engine->send_message("w1", "x");
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().message(), "jcode: no session for workspace w1");
  // Events of the stopped session, and of one never registered, reach nothing.
  emit("jc-1", "text_delta", {{"text", " more"}});
  emit("jc-1", "turn_done");
  emit("zz", "text_delta", {{"text", "foreign"}});
  emit("zz", "turn_done");
  EXPECT_EQ(records("w1"), (std::vector<std::pair<std::string, std::string>>{{"jc-1-0", "partial"}}));

  // The restart makes a new engine session, truncates the transcript and
  // counts turns from 0 again. Events are routed in order, so once its turn
  // is written the stopped session's events have been dropped.
  ASSERT_TRUE(engine->start_session(ctx, "w1", "/t"));
  ASSERT_TRUE(engine->send_message("w1", "new"));
  ASSERT_TRUE(last_record_is("w1", "jc-2-0", "echo: new"));
  for (const auto& [uuid, text] : records("w1")) EXPECT_EQ(uuid, "jc-2-0");
}

TEST_F(AdapterTest, StartFailuresAndALostEngine) {
  serve([](FakeJcode& f, const Value& frame) {
    if (frame.value("req", "") != "create_session") return FakeJcode::standard(f, frame);
    if (frame.value("working_dir", "") == "/ok") return FakeJcode::standard(f, frame);
    Value r = FakeJcode::reply(frame, "error");
    r["code"] = "E_DIR";
    r["message"] = "no such folder";
    f.send_json(r);
  });
  auto failed = engine->start_session(ctx, "w1", "/missing");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "jcode start w1: jcode: create_session: no such folder (E_DIR)");
  EXPECT_FALSE(engine->active("w1"));
  EXPECT_EQ(engine->conversation_log("w1"), "");

  // A transcript that cannot be opened fails the start; nothing is registered.
  fs::create_directories(root + "/conversations/w2.jsonl");
  auto unopened = engine->start_session(ctx, "w2", "/ok");
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().message(), "open " + root + "/conversations/w2.jsonl: is a directory");
  EXPECT_FALSE(engine->active("w2"));

  // The engine goes away: the session stays registered, messages fail.
  ASSERT_TRUE(engine->start_session(ctx, "w3", "/ok"));
  fake->close_connection();
  ASSERT_TRUE(testsupport::poll_until([&] {
    auto sent = engine->send_message("w3", "x");
    return !sent && sent.error().message() == "jcode: connection closed: EOF";
  }));
  EXPECT_TRUE(engine->active("w3"));
}

}  // namespace
}  // namespace ostrel::jcode
