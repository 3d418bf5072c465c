// Tests of message delivery through a real tmux session and the coding-agent stand-in.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/support.h"
#include "workspace/service.h"
#include "workspace/test_sessions.h"
#include "workspace/transcript_location.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr auto kUnconfirmed = "prompt not confirmed delivered after 20 attempts";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A clock that the test moves forward by hand.
struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> skew_seconds = std::make_shared<std::atomic<int64_t>>(0);
  base::Clock::time_point operator()() const {
    return base::Clock::now() + std::chrono::seconds(skew_seconds->load());
  }
  void advance(std::chrono::seconds s) const { *skew_seconds += s.count(); }
};

DeliveryTimings fast_timings(const TestClock& clock) {
  DeliveryTimings t;
  t.press_interval = std::chrono::milliseconds(25);
  t.limit = std::chrono::seconds(10);
  t.now = clock;
  return t;
}

class DeliveryTest : public ::testing::Test {
 protected:
  DeliveryTest()
      : env(fast_timings(clock), ReadyTimings{.limit = std::chrono::seconds(10),
                                              .ready_after = std::chrono::milliseconds(300),
                                              .enter_interval = std::chrono::seconds(1),
                                              .poll = std::chrono::milliseconds(50)}) {}

  // An in-place workspace with a fixed conversation, running the stand-in.
  void start(const std::string& id) {
    dir = (env.tmp() / ("work " + id)).string();
    fs::create_directories(dir);
    ASSERT_TRUE(svc().set_facts(id, WorkspaceFacts{.repo_path = dir, .in_place = true}));
    env.start_claude(id, dir);
  }

  Service& svc() { return *env.service; }
  std::string transcript_text(const std::string& id) {
    std::string out;
    auto folder = svc().claude_conv_dir(id);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out += testsupport::read_file(e.path());
    return out;
  }
  // The user messages of the transcript, in order.
  std::vector<std::string> user_messages(const std::string& id) {
    std::vector<std::string> out;
    std::istringstream in(transcript_text(id));
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::json::parse(line, base::json::Extent::kWholeText);
      if (v && (*v)["type"] == "user") out.push_back((*v)["message"]["content"].get<std::string>());
    }
    return out;
  }

  TestClock clock;
  testing::ServiceEnv env;
  std::string dir;
};

TEST_F(DeliveryTest, DeliveryIsConfirmedByTheTranscript) {
  start("w");
  ASSERT_TRUE(svc().send_message("w", "hello there"));
  // Confirmation means the new user turn is already written when the call returns.
  EXPECT_EQ(user_messages("w"), std::vector<std::string>{"hello there"});
  EXPECT_EQ(file_user_turns(svc().transcript_path("w")), 1);

  // Line feeds travel inside the bracketed paste: one message, not two.
  ASSERT_TRUE(svc().send_message("w", "first line\nsecond line"));
  EXPECT_EQ(user_messages("w"), (std::vector<std::string>{"hello there", "first line\nsecond line"}));
  EXPECT_THAT(svc().transcript_path("w"), ::testing::EndsWith(".jsonl"));
}

TEST_F(DeliveryTest, UnconfirmedDeliveryIsStagedAndNotPastedTwice) {
  start("w");
  env.set_silent(true);  // the agent takes the text but writes no turn
  auto first = svc().send_message("w", "do the thing");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), kUnconfirmed);
  EXPECT_EQ(count_of(env.pane("w"), "do the thing"), 1u);

  // The same text again within 600 s: only Enter is pressed, against the
  // first baseline, so the text appears on screen no second time.
  clock.advance(std::chrono::seconds(590));
  auto second = svc().send_message("w", "do the thing");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kUnconfirmed);
  EXPECT_EQ(count_of(env.pane("w"), "do the thing"), 1u);

  // The turn shows up late (the agent was busy): the next identical send
  // succeeds at once without typing anything.
  testsupport::write_file(fs::path(svc().claude_conv_dir("w")) / "late.jsonl",
                          R"({"type":"user","message":{"content":"do the thing"}})" "\n");
  ASSERT_TRUE(svc().send_message("w", "do the thing"));
  EXPECT_EQ(count_of(env.pane("w"), "do the thing"), 1u);

  // That success cleared the staged prompt: the same text is typed anew.
  env.set_silent(false);
  ASSERT_TRUE(svc().send_message("w", "do the thing"));
  EXPECT_EQ(count_of(env.pane("w"), "do the thing"), 3u);  // typed, and echoed by the agent
}

TEST_F(DeliveryTest, StagedPromptLapsesAfter600SecondsOrForOtherText) {
  start("w");
  env.set_silent(true);
  ASSERT_FALSE(svc().send_message("w", "alpha"));
  clock.advance(std::chrono::seconds(601));
  env.set_silent(false);
  ASSERT_TRUE(svc().send_message("w", "alpha"));  // pasted again with a fresh baseline
  EXPECT_EQ(user_messages("w"), std::vector<std::string>{"alpha"});

  env.set_silent(true);
  ASSERT_FALSE(svc().send_message("w", "beta"));
  env.set_silent(false);
  ASSERT_TRUE(svc().send_message("w", "gamma"));  // different text: pasted, staged one gone
  EXPECT_EQ(user_messages("w"), (std::vector<std::string>{"alpha", "gamma"}));
  ASSERT_TRUE(svc().send_message("w", "beta"));
  EXPECT_EQ(user_messages("w"), (std::vector<std::string>{"alpha", "gamma", "beta"}));
}

// The staged text belonged to the session that ended; a new one has an empty
// prompt, so the next send must paste again.
TEST_F(DeliveryTest, ANewSessionForgetsTheStagedPromptSoTheNextSendPastes) {
  start("w");
  env.set_silent(true);
  ASSERT_FALSE(svc().send_message("w", "again"));
  auto ctx = base::Context::background();
  ASSERT_TRUE(svc().tmux().kill_session(ctx, Service::session_name("w")));
  auto started = svc().start(ctx, "w", "");
  ASSERT_TRUE(started) << started.error().message();
  env.set_silent(false);
  ASSERT_TRUE(svc().send_message("w", "again"));
  EXPECT_EQ(user_messages("w"), std::vector<std::string>{"again"});
}

// tmux matches "-t ws-a" by prefix when no session is named exactly so;
// delivery must never type into "ws-a1".
TEST_F(DeliveryTest, MessagingANeverReachesA1) {
  start("a1");
  ASSERT_TRUE(svc().set_facts("a", WorkspaceFacts{.repo_path = dir, .in_place = true}));
  auto r = svc().send_message("a", "for a only");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tmux paste: no session ws-a");
  EXPECT_EQ(count_of(env.pane("a1"), "for a only"), 0u);
  EXPECT_TRUE(user_messages("a1").empty());
  EXPECT_FALSE(svc().session_alive(base::Context::background(), "a"));
  EXPECT_TRUE(svc().session_alive(base::Context::background(), "a1"));

  // Nothing was staged: a later session gets the text pasted.
  env.start_claude("a", dir);
  ASSERT_TRUE(svc().send_message("a", "for a only"));
}

TEST_F(DeliveryTest, FailedEnterPressesAnswerTheLastPressError) {
  start("w");
  env.set_silent(true);
  // Kill the session after the paste: every Enter then fails.
  std::thread killer([&] {
    testsupport::poll_until([&] { return env.pane("w").find("bye") != std::string::npos; },
                            std::chrono::seconds(5));
    svc().tmux().kill_session(base::Context::background(), Service::session_name("w"));
  });
  auto r = svc().send_message("w", "bye");
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("tmux send-keys Enter ws-w: exit status 1: "));
}

// The 30-second limit is the delivery's own; with a short one the presses
// stop long before 20. A session running `cat` into a file shows each Enter
// as one line there. The limit leaves the paste (three tmux runs) ample time
// on a loaded machine, while 20 presses would take more than three times it.
TEST(DeliveryLimitTest, TheTimeLimitEndsThePressesEarlyAndStagesThePrompt) {
  DeliveryTimings t;
  t.press_interval = std::chrono::milliseconds(500);
  t.limit = std::chrono::milliseconds(3000);
  testing::ServiceEnv env(t);
  Service& svc = *env.service;
  const std::string out = (env.tmp() / "typed.txt").string();
  auto started = svc.tmux().new_session(base::Context::background(), "ws-w", env.tmp().string(),
                                        {"sh", "-c", "exec cat > \"$0\"", out}, svc.env());
  ASSERT_TRUE(started) << started.error().message();

  auto r = svc.send_message("w", "typed once");
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_TRUE(msg == kUnconfirmed || msg.starts_with("tmux send-keys Enter ws-w: ")) << msg;
  std::string typed;
  ASSERT_TRUE(testsupport::poll_until([&] {
    typed = testsupport::read_file(out);
    return typed.starts_with("typed once\n");
  })) << typed;
  const size_t presses = count_of(typed, "\n");
  EXPECT_GE(presses, 1u);
  EXPECT_LT(presses, 20u);

  // Staged: the same text again is not typed a second time.
  ASSERT_FALSE(svc.send_message("w", "typed once"));
  EXPECT_EQ(count_of(testsupport::read_file(out), "typed once"), 1u);
}

// A session that draws `screen` and, for each line it is sent, logs the line
// and appends `records` to a transcript, as `claude` writes records when it
// gets a key.
class TypedIntoTest : public ::testing::Test {
 protected:
  TypedIntoTest() : env(quick_presses()) {}
  static DeliveryTimings quick_presses() {
    DeliveryTimings t;
    t.press_interval = std::chrono::milliseconds(25);
    t.limit = std::chrono::seconds(30);  // the 20 presses end the delivery first
    return t;
  }
  void start(const std::string& screen, const std::string& records = "") {
    fs::create_directories(svc().claude_conv_dir("w"));
    auto started = svc().tmux().new_session(
        base::Context::background(), "ws-w", env.tmp().string(),
        {"sh", "-c",
         "printf \"$1\"; while IFS= read -r l; do printf '%s\\n' \"$l\" >> \"$0\"; "
         "[ -z \"$2\" ] || printf '%s\\n' \"$2\" >> \"$3\"; done",
         typed(), screen, records, transcript()},
        svc().env());
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(testsupport::poll_until([&] { return env.pane("w").find_first_not_of("\n") != std::string::npos; }));
  }
  Service& svc() { return *env.service; }
  std::string typed() const { return (env.tmp() / "typed.txt").string(); }
  std::string transcript() { return (fs::path(svc().claude_conv_dir("w")) / "t.jsonl").string(); }
  void append(const std::string& record) { std::ofstream(transcript(), std::ios::app) << record << "\n"; }

  testing::ServiceEnv env;
};

// A question takes any key as its answer: nothing is typed, and the error
// quotes the question.
TEST_F(TypedIntoTest, AQuestionOnTheScreenRefusesTheMessage) {
  start("\\342\\224\\200\\342\\224\\200\\n  Detected a custom API key in your environment\\n\\n"
        "    Yes\\n  \\342\\235\\257 No (recommended)\\n");
  auto r = svc().send_message("w", "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "message ws-w: claude is waiting for an answer in the terminal: "
            "\"Detected a custom API key in your environment\"");
  EXPECT_EQ(testsupport::read_file(typed()), "");
}

// The record that confirms a message is the message: a tool's result (also a
// "user" record) and other texts are not; claude's queue taking it is.
TEST_F(TypedIntoTest, OnlyTheMessageItselfConfirmsIt) {
  start("\\342\\224\\200\\342\\224\\200\\n\\342\\235\\257 ",
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"note"}]}})"
        "\n" R"({"type":"user","message":{"role":"user","content":"other"}})");
  append(R"({"type":"user","message":{"role":"user","content":"note"}})");  // before the paste
  auto r = svc().send_message("w", "note");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kUnconfirmed);

  append(R"({"type":"queue-operation","operation":"enqueue","content":"note"})");
  ASSERT_TRUE(svc().send_message("w", "note"));
  EXPECT_EQ(count_of(testsupport::read_file(typed()), "note"), 1u) << "typed once";
}

TEST(TakeStagedTest, AppliesOnlyToTheSameTextWithin600Seconds) {
  const auto t0 = base::Clock::now();
  struct Case {
    std::string content;
    std::chrono::seconds later;
    bool applies;
  };
  const Case cases[] = {
      {"text", std::chrono::seconds(0), true},
      {"text", std::chrono::seconds(600), true},
      {"text", std::chrono::seconds(601), false},
      {"text ", std::chrono::seconds(1), false},
      {"Text", std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    SendState st;
    st.staged = StagedPrompt{"text", MessageWatch("folder 7"), t0};
    auto got = st.take_staged(c.content, t0 + c.later);
    EXPECT_EQ(got.has_value(), c.applies) << c.content << " +" << c.later.count();
    if (c.applies) {
      EXPECT_EQ(got->folder(), "folder 7");
    }
    EXPECT_FALSE(st.staged) << "cleared in every case";
  }
  SendState empty;
  EXPECT_FALSE(empty.take_staged("text", t0));
}

}  // namespace
}  // namespace ostrel::workspace
