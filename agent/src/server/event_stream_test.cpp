// Tests of resume points, event forms and the event-stream loop.
#include "server/event_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "server/http.h"
#include "tests/support/support.h"

namespace ostrel::server {
namespace {

using ::testing::ElementsAre;

// The cases pin the edges of the grammar: leading zeros are accepted ("007" gives 7), the int64
// maximum fits exactly while one more overflows to 0, and surrounding spaces, exponents and any
// sign after the one "+" all give 0.
TEST(ResumePointTest, OnlyPositiveDecimalNumbersThatFit64BitsCount) {
  struct Case {
    std::optional<std::string_view> text;
    int64_t want;
  };
  const Case cases[] = {
      {"120", 120},
      {"+80", 80},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {std::nullopt, 0},
      {"", 0},
      {"0", 0},
      {"+0", 0},
      {"-5", 0},
      {"+", 0},
      {"++1", 0},
      {"+-1", 0},
      {"abc", 0},
      {"12a", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1e3", 0},
      {"9223372036854775808", 0},
      {"99999999999999999999999", 0},
  };
  // The streamed text names the failing input, with "<absent>" standing for a missing value.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_resume_point(c.text), c.want) << (c.text ? *c.text : "<absent>");
  }
}

// The header is added as "last-event-id" while the route looks up "Last-Event-ID", so these cases
// pass only if header lookup ignores case.
TEST(ResumePointTest, ValidHeaderWinsElseQueryDecidesAndSocketReadsOnlyQuery) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> query;
    int64_t sse;
    int64_t ws;
  };
  const Case cases[] = {
      {"120", "80", 120, 80},
      {"0", "80", 80, 80},
      {"x", "80", 80, 80},
      {"-3", "80", 80, 80},
      {"x", "y", 0, 0},
      {"120", std::nullopt, 120, 0},
      {std::nullopt, "+80", 80, 80},
  };
  // A header of "0", "x" or "-3" counts as no header, so the query decides for SSE, while the
  // socket resume point ignores the header in every row.
  for (const auto& c : cases) {
    Request req;
    if (c.header) req.headers.add("last-event-id", *c.header);
    if (c.query) req.query.emplace_back("lastEventId", *c.query);
    EXPECT_EQ(sse_resume_point(req), c.sse) << c.header.value_or("-") << " " << c.query.value_or("-");
    EXPECT_EQ(ws_resume_point(req), c.ws) << c.header.value_or("-") << " " << c.query.value_or("-");
  }
}

// The socket frame carries the id as a JSON string ("0"), not a number; parsing it back checks
// that the frame is valid JSON.
TEST(EventFormTest, BlocksAndFramesCarryTheIdAndTheObjectUnchanged) {
  std::string blocks;
  append_sse_event(blocks, 42, R"({"t":"state"})");
  EXPECT_EQ(blocks, "id: 42\ndata: {\"t\":\"state\"}\n\n");
  // Blocks of one write follow each other unchanged.
  append_sse_event(blocks, 43, R"({"t":"message"})");
  EXPECT_EQ(blocks, "id: 42\ndata: {\"t\":\"state\"}\n\nid: 43\ndata: {\"t\":\"message\"}\n\n");
  std::string frame = ws_event_frame(0, R"({"t":"state","state":"starting"})");
  EXPECT_EQ(frame, "{\"id\":\"0\",\"data\":{\"t\":\"state\",\"state\":\"starting\"}}\n");
  auto parsed = nlohmann::json::parse(frame);
  EXPECT_EQ(parsed["id"], "0");
  EXPECT_EQ(parsed["data"]["state"], "starting");
}

// Builds one transcript line ending in "\n"; the doubled braces are fmt escapes. Right after an
// append, the file size is the offset just past this line, which is the id the loop gives its
// event.
std::string rec(std::string_view uuid, std::string_view text = "hi") {
  return fmt::format(
      R"({{"type":"user","uuid":"{}","timestamp":"2026-01-02T03:04:05Z",)"
      R"("message":{{"role":"user","content":"{}"}}}})"
      "\n",
      uuid, text);
}

// One delivered event: its id and its JSON text parsed back.
struct Sent {
  int64_t id;
  nlohmann::json data;
};

// One run of the loop on its own thread, recording what it sends; the
// events of a batch count as sent once its send succeeds.
class LoopRun {
 public:
  // `fail_send`: the number of the send (from 1) that fails; 0 for none.
  LoopRun(std::function<std::string()> path, int64_t resume, int fail_send = 0,
          std::chrono::milliseconds keepalive = std::chrono::milliseconds(40))
      : path_(std::move(path)), fail_send_(fail_send) {
    // The thread starts in the constructor body, so every member, mu_ and ctx_ included, is
    // already initialized. `batch` is touched only by add and send on this thread, so it needs no
    // lock; events_ and sends_ are shared with the test thread under mu_.
    thread_ = std::thread([this, resume, keepalive] {
      std::vector<Sent> batch;
      EventWriter writer{
          .add = [&](int64_t id, std::string_view json) { batch.push_back({id, nlohmann::json::parse(json)}); },
          .send =
              [&] {
                std::lock_guard lock(mu_);
                // The loop calls send only after adding at least one event, so an empty batch here
                // is a failure.
                EXPECT_FALSE(batch.empty()) << "a send without events";
                sends_++;
                // sends_ is counted before the comparison, so fail_send 2 fails the second send.
                // The failed batch is cleared without being recorded, so its events never show up
                // in events_.
                bool ok = sends_ != fail_send_;
                if (ok) events_.insert(events_.end(), batch.begin(), batch.end());
                batch.clear();
                return ok;
              },
          .keepalive =
              [this] {
                // Atomic, because the test thread reads it without taking mu_.
                keepalives_++;
                return true;
              },
      };
      // A 10 ms poll and a 40 ms keepalive keep each test short; three keepalives span about a
      // dozen polls.
      run_event_loop(ctx_, "ws-1", resume, path_, writer,
                     {.keepalive = keepalive, .poll = std::chrono::milliseconds(10)});
      // Set only after run_event_loop returns, so a test can see that the loop ended by itself
      // rather than through stop.
      returned_ = true;
    });
  }
  ~LoopRun() { stop(); }

  // Cancelling first is needed: without a failed send, the loop ends only when its context does,
  // so a bare join would wait forever. The joinable check makes a second call, such as the
  // destructor's, harmless.
  void stop() {
    ctx_->cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Returns a copy taken under the lock, so callers can read it while the loop keeps appending.
  std::vector<Sent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<int64_t> ids() {
    std::vector<int64_t> out;
    for (const auto& e : events()) out.push_back(e.id);
    return out;
  }
  bool wait_events(size_t n) {
    return testsupport::poll_until([&] { return events().size() >= n; });
  }
  int keepalives() const { return keepalives_; }
  int sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }
  bool returned() const { return returned_; }

 private:
  std::function<std::string()> path_;
  int fail_send_;
  int sends_ = 0;  // guarded by mu_
  base::ContextPtr ctx_ = base::Context::with_cancel(base::Context::background());
  std::mutex mu_;
  std::vector<Sent> events_;
  std::atomic<int> keepalives_{0};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// exists_ is atomic because the path function runs on the watcher's thread while the test flips
// it.
class EventLoopTest : public ::testing::Test {
 protected:
  // Binary append mode keeps the bytes unchanged, so file_size matches the offsets the watcher
  // counts.
  void append(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << text;
  }
  // An empty path is how the loop learns there is no transcript yet, which yields the "starting"
  // state.
  std::function<std::string()> transcript() {
    return [this] { return exists_ ? path_.string() : std::string(); };
  }
  int64_t size() { return static_cast<int64_t>(std::filesystem::file_size(path_)); }

  testsupport::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "t.jsonl";
  std::atomic<bool> exists_{true};
};

TEST_F(EventLoopTest, WithoutTranscriptSendsStartingStateThenOnlyKeepalives) {
  exists_ = false;
  LoopRun run(transcript(), 0);
  ASSERT_TRUE(run.wait_events(1));
  ASSERT_TRUE(testsupport::poll_until([&] { return run.keepalives() >= 3; }));
  auto got = run.events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0);
  EXPECT_EQ(got[0].data, nlohmann::json::parse(R"({"t":"state","workspaceId":"ws-1","state":"starting"})"));

  // Events start once a transcript appears; the stream did not end meanwhile.
  append(rec("a"));
  // The record is written before the flag flips, so the watcher's first sight of the path already
  // finds a complete line.
  exists_ = true;
  ASSERT_TRUE(run.wait_events(2));
  EXPECT_THAT(run.ids(), ElementsAre(0, size()));
}

TEST_F(EventLoopTest, FromStartSendsRunningStateThenEveryRecordWithItsOffset) {
  append(rec("a"));
  int64_t first = size();
  // The unparsable line produces no event, yet its bytes still count, so the second id is the end
  // of "b", past it.
  append("{not json}\n");
  append(rec("b"));
  int64_t second = size();
  LoopRun run(transcript(), 0);
  ASSERT_TRUE(run.wait_events(3));
  auto got = run.events();
  EXPECT_EQ(got[0].data["state"], "running");
  EXPECT_THAT(run.ids(), ElementsAre(0, first, second));
  EXPECT_EQ(got[1].data["uuid"], "a");
  EXPECT_EQ(got[2].data["uuid"], "b");
}

TEST_F(EventLoopTest, ResumeAtEndOfFileSendsNothingUntilARecordIsAppended) {
  append(rec("a"));
  append(rec("b"));
  LoopRun run(transcript(), size());
  ASSERT_TRUE(testsupport::poll_until([&] { return run.keepalives() >= 3; }));
  EXPECT_TRUE(run.events().empty());
  append(rec("c"));
  ASSERT_TRUE(run.wait_events(1));
  EXPECT_THAT(run.ids(), ElementsAre(size()));
  EXPECT_EQ(run.events()[0].data["uuid"], "c");
}

// a_end + 5 lands inside b's line: b is skipped, c arrives with the file's end as its id, and two
// keepalives give time for any stray extra event.
TEST_F(EventLoopTest, ResumeInsideALineSkipsItsRestAndSendsTheNextLine) {
  append(rec("a"));
  int64_t a_end = size();
  append(rec("b"));
  append(rec("c"));
  LoopRun run(transcript(), a_end + 5);
  ASSERT_TRUE(run.wait_events(1));
  ASSERT_TRUE(testsupport::poll_until([&] { return run.keepalives() >= 2; }));
  auto got = run.events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data["uuid"], "c");
  EXPECT_EQ(got[0].id, size());
}

TEST_F(EventLoopTest, StreamsWithDifferentResumePointsGetTheSameLaterEvents) {
  append(rec("a"));
  int64_t a_end = size();
  append(rec("b"));
  LoopRun from_start(transcript(), 0);
  LoopRun resumed(transcript(), a_end);
  ASSERT_TRUE(from_start.wait_events(3));
  ASSERT_TRUE(resumed.wait_events(1));
  // The same uuid again on a later line is a separate event with newer content.
  append(rec("b", "newer"));
  ASSERT_TRUE(from_start.wait_events(4));
  ASSERT_TRUE(resumed.wait_events(2));
  auto all = from_start.ids();
  // Index 0 of from_start is its state event, so its records "b" and "b newer" sit at indexes 2
  // and 3.
  EXPECT_THAT(resumed.ids(), ElementsAre(all[2], all[3]));
  // The record's content string arrives as the text of the first element of a content array, so
  // events are not the raw lines.
  EXPECT_EQ(resumed.events()[1].data["content"][0]["text"], "newer");
}

TEST_F(EventLoopTest, FailedSendEndsTheLoopOnItsOwn) {
  for (int i = 0; i < 5; i++) append(rec(fmt::format("r{}", i)));
  // The state event's send succeeds, the records' first send fails.
  LoopRun run(transcript(), 0, /*fail_send=*/2);
  // Returning means the watcher was stopped and joined as well.
  ASSERT_TRUE(testsupport::poll_until([&] { return run.returned(); }));
  // Exactly two sends show that the loop stops at the failed send and does not retry it.
  EXPECT_EQ(run.sends(), 2);
  EXPECT_EQ(run.events().size(), 1u);
}

TEST_F(EventLoopTest, MoreRecordsThanTheQueueHoldsArriveCompleteAndInOrder) {
  // More records than the queue holds: the watcher waits on the full queue.
  const int n = 300;
  std::string all;
  for (int i = 0; i < n; i++) all += rec(fmt::format("r{}", i));
  append(all);
  LoopRun run(transcript(), 0);
  ASSERT_TRUE(run.wait_events(n + 1));
  auto got = run.events();
  for (int i = 0; i < n; i++) EXPECT_EQ(got[i + 1].data["uuid"], fmt::format("r{}", i));
}

TEST_F(EventLoopTest, BurstAppendedWhileStreamingArrivesWithoutWaitingForAKeepalive) {
  exists_ = true;
  // A one-hour keepalive means any delivery must come from the poll wake-ups, never from a
  // keepalive tick.
  LoopRun run(transcript(), 0, 0, /*keepalive=*/std::chrono::hours(1));
  ASSERT_TRUE(run.wait_events(1));
  const int n = 1000;
  for (int i = 0; i < n; i++) append(rec(fmt::format("r{}", i)));
  ASSERT_TRUE(run.wait_events(n + 1)) << run.events().size() - 1 << " of " << n;
  auto got = run.events();
  // ASSERT stops at the first out-of-order record instead of reporting up to a thousand failures.
  for (int i = 0; i < n; i++) ASSERT_EQ(got[i + 1].data["uuid"], fmt::format("r{}", i));
}

}  // namespace
}  // namespace ostrel::server
