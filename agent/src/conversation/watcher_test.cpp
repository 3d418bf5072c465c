// Tests of the transcript watcher: ids, partial lines, skipped lines, resumes, wakes.
#include "conversation/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "tests/support/support.h"

namespace ostrel::conversation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One transcript record as the coding agent writes it; `content` and `parent`
// are JSON texts.
std::string rec(std::string_view type, std::string_view uuid, std::string_view content = R"("hi")",
                std::string_view parent = "null") {
  // Fills a fixed template with fmt::format, whose doubled braces are literal JSON braces; `type`
  // serves as both the record type and the message role, and `content` and `parent` are pasted in
  // unquoted, so they must already be JSON text. Every record carries the same timestamp, so two
  // records that differ only in a uuid of equal length have equal byte lengths.
  return fmt::format(
      R"({{"parentUuid":{},"isSidechain":false,"type":"{}","uuid":"{}",)"
      R"("timestamp":"2026-01-02T03:04:05.678Z","message":{{"role":"{}","content":{}}}}})",
      parent, type, uuid, type, content);
}

// Each test gets a fresh temporary folder with a transcript path, a background context that never
// ends, and a queue of kQueueCapacity events.
class WatcherTest : public ::testing::Test {
 protected:
  // With an empty `p`, writes to the fixture's transcript; pass another path to write to a second
  // file.
  void append(const std::string& text, const std::filesystem::path& p = {}) {
    // Binary append mode keeps every byte as written, since the ids checked below are byte
    // offsets; the stream closes at the end of the call, so the bytes reach the file before the
    // next poll.
    std::ofstream out(p.empty() ? path_ : p, std::ios::binary | std::ios::app);
    out << text;
  }

  // Polls once and takes every event the pass queued.
  std::vector<Event> poll(Watcher& w) {
    // With a background context and an open queue, the pass can only return true. Nothing drains
    // the queue until poll returns, so a pass that queues more than kQueueCapacity events would
    // block here; the large test drains from a thread of its own.
    EXPECT_TRUE(w.poll(ctx_, queue_));
    std::vector<Event> got;
    while (auto ev = queue_.try_pop()) got.push_back(std::move(*ev));
    return got;
  }

  static std::vector<int64_t> ids(const std::vector<Event>& events) {
    std::vector<int64_t> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }
  static std::vector<std::string> uuids(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message.uuid);
    return out;
  }

  testsupport::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "session.jsonl";
  // The string converts to a Transcript through its implicit constructor with base 0, so ids in
  // these tests are plain byte offsets.
  PathFunc path_fn_ = [this] { return path_.string(); };
  base::ContextPtr ctx_ = base::Context::background();
  EventQueue queue_{kQueueCapacity};
};

TEST_F(WatcherTest, IdsAreOffsetsJustPastEachLineAndResumeStartsAfterThatId) {
  std::string a = rec("user", "a") + "\n";
  std::string b = rec("assistant", "b", R"([{"type":"text","text":"ok"}])", R"("a")") + "\n";
  std::string c = rec("user", "c", R"("next")", R"("b")") + "\n";
  append(a + b + c);
  // The id of each record is the offset just past its line feed: for lines of lengths A, B and C,
  // the ids are A, A+B and A+B+C.
  const int64_t end_a = a.size(), end_b = end_a + b.size(), end_c = end_b + c.size();

  struct Case {
    int64_t start;
    std::vector<std::string> uuids;
    std::vector<int64_t> ids;
  } cases[] = {
      {0, {"a", "b", "c"}, {end_a, end_b, end_c}},
      {end_a, {"b", "c"}, {end_b, end_c}},
      {end_b, {"c"}, {end_c}},
      {end_c, {}, {}},
      // A resume point inside a line: that line's tail cannot be read.
      {end_a + 7, {"c"}, {end_c}},
  };
  // A fresh watcher per case. For the end_a + 7 start, reading begins inside b, the first line
  // feed ends b's tail, and that tail fails to decode and is skipped.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.start);
    Watcher w(path_fn_, tc.start);
    auto got = poll(w);
    EXPECT_EQ(uuids(got), tc.uuids);
    EXPECT_EQ(ids(got), tc.ids);
    // The offset counts bytes read, not events, so every case ends at the file's size, including
    // the one that starts inside a line.
    EXPECT_EQ(w.offset(), end_c);
    // The file size now equals the offset, so the pass returns before opening the file.
    EXPECT_THAT(poll(w), IsEmpty()) << "nothing new, nothing sent again";
  }
}

TEST_F(WatcherTest, LineCompletedInALaterPollYieldsOneEvent) {
  std::string first = rec("user", "a") + "\n";
  // Cut the second record inside a two-byte character, so the pieces are not
  // even valid UTF-8 on their own.
  std::string second = rec("assistant", "b", R"("caf\u00e9 é")");
  size_t cut = second.find("é") + 1;
  append(first + second.substr(0, cut));
  Watcher w(path_fn_, 0);
  // The bytes after a's line feed stay in the watcher's partial buffer, not yet decoded.
  EXPECT_THAT(uuids(poll(w)), ElementsAre("a"));
  // The size still equals the offset, so nothing is read.
  EXPECT_THAT(poll(w), IsEmpty());

  append(second.substr(cut));
  // The tail is read and joined to the held bytes, but only the new bytes are scanned, and they
  // hold no line feed.
  EXPECT_THAT(poll(w), IsEmpty()) << "no line feed yet";

  append("\n");
  auto got = poll(w);
  ASSERT_EQ(got.size(), 1u);
  // The id covers both records plus the final line feed: first.size() + second.size() + 1.
  EXPECT_EQ(got[0].id, static_cast<int64_t>(first.size() + second.size() + 1));
  ASSERT_EQ(got[0].message.content.size(), 1u);
  EXPECT_EQ(got[0].message.content[0].text, "café é");
}

TEST_F(WatcherTest, UnusableLinesAreSkippedButCountTowardsLaterIds) {
  const std::string good = rec("assistant", "good", R"([{"type":"text","text":"fine"}])");
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"empty", ""},
      {"blank", " \t \r"},
      {"invalid json", R"({"type":"user",)"},
      {"two values", rec("user", "x") + " {}"},
      {"not an object", R"(["user"])"},
      {"other type", rec("summary", "x")},
      {"type compared exactly", rec("User", "x")},
      {"progress record", R"({"type":"progress","uuid":"x","data":{}})"},
      {"message missing", R"({"type":"user","uuid":"x","timestamp":"t"})"},
      {"message null", R"({"type":"user","uuid":"x","message":null})"},
      {"message not an object", R"({"type":"user","uuid":"x","message":"hi"})"},
      {"uuid a number", R"({"type":"user","uuid":5,"message":{"role":"user","content":"hi"}})"},
      {"blank string content", rec("user", "x", R"(" \n\t ")")},
      {"empty string content", rec("user", "x", R"("")")},
      {"object content", rec("user", "x", R"({"type":"text","text":"hi"})")},
      {"null content", rec("user", "x", "null")},
      {"number content", rec("user", "x", "7")},
      {"content missing", R"({"type":"user","uuid":"x","message":{"role":"user"}})"},
      {"block with a wrong type", rec("user", "x", R"([{"type":"text","text":5}])")},
      {"block not an object", rec("user", "x", R"(["hi"])")},
      {"usage not an object",
       R"({"type":"assistant","uuid":"x","message":{"role":"assistant","content":"hi","usage":3}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removing the file first leaves each case with only its own two lines.
    std::filesystem::remove(path_);
    // The unusable line comes first, so the good record's id, text.size(), shows that the skipped
    // bytes still count; in the empty case the first byte is the line feed alone.
    std::string text = tc.line + "\n" + good + "\n";
    append(text);
    Watcher w(path_fn_, 0);
    auto got = poll(w);
    EXPECT_THAT(uuids(got), ElementsAre("good"));
    EXPECT_THAT(ids(got), ElementsAre(static_cast<int64_t>(text.size())));
  }
}

TEST_F(WatcherTest, AMessageIsWrittenWithTheRecordsFields) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"no parent, no model",
       rec("user", "u1", R"("  hello there \n")"),
       R"({"t":"message","uuid":"u1","parentUuid":null,"role":"user",)"
       R"("timestamp":"2026-01-02T03:04:05.678Z","content":[{"type":"text","text":"hello there"}]})"},
      {"parent, model, blocks kept as they are",
       R"({"type":"assistant","uuid":"u2","parentUuid":"u1","timestamp":"ts",)"
       R"("message":{"role":"assistant","model":"m-1","id":"msg_1","content":[)"
       R"({"type":"thinking","thinking":"hmm","signature":"sig"},)"
       R"({"type":"text","text":"  spaced  "},)"
       R"({"type":"tool_use","id":"tu1","name":"Bash","input":{ "command" : "ls" }}]}})",
       R"({"t":"message","uuid":"u2","parentUuid":"u1","role":"assistant","model":"m-1",)"
       R"("timestamp":"ts","content":[{"type":"thinking"},{"type":"text","text":"  spaced  "},)"
       R"({"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}}]})"},
      {"tool result, keys matched without regard to case",
       R"({"Type":"user","UUID":"u3","ParentUuid":null,"timestamp":"ts","MESSAGE":{"Role":"user",)"
       R"("content":[{"type":"tool_result","ToolUseId":"tu1","content":[{"type":"text","text":"a<b"}],)"
       R"("tool_use_id":"dropped","is_error":false}]}})",
       R"({"t":"message","uuid":"u3","parentUuid":null,"role":"user","timestamp":"ts","content":[)"
       R"({"type":"tool_result","toolUseId":"tu1","content":[{"type":"text","text":"a\u003cb"}]}]})"},
      {"empty block list",
       rec("assistant", "u4", "[]", R"("u3")"),
       R"({"t":"message","uuid":"u4","parentUuid":"u3","role":"assistant",)"
       R"("timestamp":"2026-01-02T03:04:05.678Z","content":[]})"},
      {"string content trimmed of Unicode blanks",
       rec("user", "u5", R"("\u00a0\u3000 hi \u2003")"),
       R"({"t":"message","uuid":"u5","parentUuid":null,"role":"user",)"
       R"("timestamp":"2026-01-02T03:04:05.678Z","content":[{"type":"text","text":"hi"}]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Checks the record-to-message mapping through decode directly, with no file or watcher
    // involved.
    auto ev = decode(tc.line);
    ASSERT_TRUE(ev.has_value());
    // An exact string match, so key order, dropped fields and escaping are all checked. In the
    // expected outputs, string content becomes one trimmed text block, text inside blocks keeps
    // its spaces, a thinking block keeps only its type, and '<' is escaped.
    EXPECT_EQ(base::json::to_json(ev->message), tc.want);
  }
}

TEST_F(WatcherTest, UsageAmountsTravelWithTheEvent) {
  auto with_usage = [](std::string_view usage) {
    return fmt::format(
        R"({{"type":"assistant","uuid":"x","message":{{"role":"assistant","content":"hi","usage":{}}}}})",
        usage);
  };
  // A record without a usage key decodes with no usage at all, not a zeroed one.
  auto plain = decode(rec("assistant", "x"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->usage.has_value());
  auto null_usage = decode(with_usage("null"));
  ASSERT_TRUE(null_usage);
  EXPECT_FALSE(null_usage->usage.has_value());

  // Keys this mapping does not know, such as service_tier, are ignored rather than failing the
  // record.
  auto full = decode(with_usage(
      R"({"input_tokens":3,"cache_creation_input_tokens":1200,"cache_read_input_tokens":45000,)"
      R"("output_tokens":17,"service_tier":"standard","server_tool_use":{"web_search_requests":0}})"));
  ASSERT_TRUE(full && full->usage);
  EXPECT_EQ(full->usage->input_tokens, 3);
  EXPECT_EQ(full->usage->output_tokens, 17);
  EXPECT_EQ(full->usage->cache_creation_input_tokens, 1200);
  EXPECT_EQ(full->usage->cache_read_input_tokens, 45000);

  // Usage is the coding agent's free-form object: odd amounts must not cost
  // the message.
  auto odd = decode(with_usage(R"({"input_tokens":"3","output_tokens":1.5,"Cache_Read_Input_Tokens":9})"));
  ASSERT_TRUE(odd && odd->usage);
  EXPECT_EQ(odd->usage->input_tokens, 0);
  EXPECT_EQ(odd->usage->output_tokens, 0);
  EXPECT_EQ(odd->usage->cache_read_input_tokens, 9);
}

// Lines are never merged by uuid: each line is its own event with its own id.
TEST_F(WatcherTest, RepeatedUuidsGiveOneEventPerLine) {
  std::string a1 = rec("assistant", "a", R"("draft")") + "\n";
  std::string a2 = rec("assistant", "a", R"("final")") + "\n";
  append(a1 + a2);
  Watcher w(path_fn_, 0);
  auto got = poll(w);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message.content[0].text, "draft");
  EXPECT_EQ(got[1].message.content[0].text, "final");
  // Each id is the running byte total, so the second record's id includes the first's length.
  EXPECT_THAT(ids(got), ElementsAre(a1.size(), a1.size() + a2.size()));
}

TEST_F(WatcherTest, ANewPathIsReadFromItsStart) {
  std::string old_text = rec("user", "old1") + "\n" + rec("user", "old2") + "\n";
  append(old_text);
  const auto newer = dir_.path() / "newer.jsonl";
  std::string first_new = rec("user", "new1") + "\n";
  append(first_new, newer);

  std::string current = path_.string();
  // The start offset is the end of the first file, so the first pass finds nothing new there.
  Watcher w([&] { return current; }, static_cast<int64_t>(old_text.size()));
  EXPECT_THAT(poll(w), IsEmpty());

  // No path for a while changes nothing: the same file goes on where it was.
  current = "";
  // An empty path makes poll return at once, leaving the remembered path and offset as they were.
  EXPECT_THAT(poll(w), IsEmpty());
  current = path_.string();
  // Same path as before, so no restart: the offset stays at the end of the old file.
  EXPECT_THAT(poll(w), IsEmpty());
  EXPECT_EQ(w.offset(), static_cast<int64_t>(old_text.size()));

  // A different path after one was already followed resets the offset and partial buffer to read
  // the new file from byte 0.
  current = newer.string();
  auto got = poll(w);
  EXPECT_THAT(uuids(got), ElementsAre("new1"));
  EXPECT_THAT(ids(got), ElementsAre(first_new.size()));

  // Back to the first file: another change of path, read from its start.
  current = path_.string();
  // The watcher keeps no position per file, so returning to the old path counts as a new path and
  // reads it again from its start.
  EXPECT_THAT(uuids(poll(w)), ElementsAre("old1", "old2"));
}

// A session that moves on to a new transcript gives it a higher id base:
// ids keep growing across the move, and a client resuming with any id it
// saw gets what it has not seen of the transcript followed now.
TEST_F(WatcherTest, IdsCountFromTheBaseOfEachTranscript) {
  // A base far above any offset in these small files, so ids from the new transcript are always
  // larger than ids from the old one.
  constexpr int64_t kBase = int64_t{1} << 40;
  std::string old_text = rec("user", "old1") + "\n" + rec("user", "old2") + "\n";
  append(old_text);
  const auto newer = dir_.path() / "newer.jsonl";
  const std::string new1 = rec("user", "new1") + "\n";
  const std::string new2 = rec("user", "new2") + "\n";
  append(new1 + new2, newer);

  Transcript current{path_.string(), 0};
  PathFunc fn = [&] { return current; };
  Watcher w(fn, 0);
  // old1 and old2 lines have the same length, so the first id is exactly half of old_text.size().
  EXPECT_THAT(ids(poll(w)), ElementsAre(old_text.size() / 2, old_text.size()));
  // The move resets the position and takes the new base, so ids become kBase plus offsets in the
  // new file.
  current = Transcript{newer.string(), kBase};
  auto got = poll(w);
  EXPECT_THAT(uuids(got), ElementsAre("new1", "new2"));
  EXPECT_THAT(ids(got), ElementsAre(kBase + new1.size(), kBase + new1.size() + new2.size()));

  struct Case {
    const char* name;
    int64_t resume;
    std::vector<std::string> want;
  };
  // The first case's id is below kBase, so it belongs to an earlier transcript and the file is
  // read whole; in the second, kBase is subtracted and reading starts at new1.size(); the third
  // starts at the end and finds nothing.
  const Case cases[] = {
      {"an id of the earlier transcript", static_cast<int64_t>(old_text.size()), {"new1", "new2"}},
      {"an id of this one", kBase + static_cast<int64_t>(new1.size()), {"new2"}},
      {"its last id", kBase + static_cast<int64_t>(new1.size() + new2.size()), {}},
  };
  for (const Case& c : cases) {
    // `fn` still returns the newer transcript, so it is the first path each resumed watcher sees.
    Watcher resumed(fn, c.resume);
    EXPECT_EQ(uuids(poll(resumed)), c.want) << c.name;
  }
}

TEST_F(WatcherTest, ALargeTranscriptIsReadInBoundedChunks) {
  // A small chunk and line limit spread the 4 MiB file over about a thousand reads and make one
  // record overlong.
  const WatcherLimits limits{.read_chunk = 4096, .max_line = 64 << 10};
  // Records of many sizes, one longer than a chunk, one past the line limit
  // (skipped, though valid), and lines that are no messages.
  std::string text;
  std::vector<std::string> want_uuids;
  std::vector<int64_t> want_ids;
  // Every line goes into the file; only kept lines add an expected uuid and an id, that id being
  // text.size() just after the line's feed.
  auto add = [&](const std::string& line, bool kept) {
    text += line + "\n";
    if (!kept) return;
    want_uuids.push_back(decode(line)->message.uuid);
    want_ids.push_back(static_cast<int64_t>(text.size()));
  };
  // Stops after the text passes 4 MiB.
  for (int i = 0; text.size() < (4u << 20); i++) {
    // Body lengths cycle through 0 to 8999 bytes; for example, i = 1 gives 7919, longer than one
    // 4096-byte chunk.
    std::string body(static_cast<size_t>((i * 7919) % 9000), 'x');
    add(rec(i % 2 ? "assistant" : "user", fmt::format("r{}", i), fmt::format(R"("{} {}")", i, body)), true);
    // 12288 bytes of content spans several chunks but stays under the 64 KiB line limit, so it is
    // kept.
    if (i == 10) add(rec("user", "long", fmt::format(R"("{}")", std::string(3 * limits.read_chunk, 'l'))), true);
    // 131072 bytes of content passes max_line, so the record is skipped even though it is valid
    // JSON.
    if (i == 20) add(rec("user", "huge", fmt::format(R"("{}")", std::string(limits.max_line * 2, 'h'))), false);
    // Runs when i is 0 and every 50 records after; a summary record decodes to no event.
    if (i % 50 == 0) add(R"({"type":"summary"})", false);
  }
  append(text);

  struct Case {
    const char* name;
    size_t first;  // index into want_ids of the first event expected
  } cases[] = {{"from the start", 0}, {"resumed", 1}, {"resumed late", want_ids.size() - 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // To resume at index `first`, the start is the id of the event just before it.
    int64_t start = tc.first == 0 ? 0 : want_ids[tc.first - 1];
    Watcher w(path_fn_, start, kPollInterval, limits);
    std::vector<Event> got;
    // A full queue blocks the watcher: drain it from another thread, to the
    // end of what the pass queued.
    EventQueue queue(kQueueCapacity);
    // Drains while poll blocks on a full queue. The loop ends only when pop yields nothing, which
    // after close() means the queue is empty.
    std::thread reader([&] {
      while (auto ev = queue.pop(ctx_)) got.push_back(std::move(*ev));
    });
    EXPECT_TRUE(w.poll(ctx_, queue));
    // Closing only after poll returns means every event of the pass is already queued, so the
    // reader drains them all before stopping.
    queue.close();
    reader.join();
    EXPECT_EQ(uuids(got), std::vector<std::string>(want_uuids.begin() + tc.first, want_uuids.end()));
    EXPECT_EQ(ids(got), std::vector<int64_t>(want_ids.begin() + tc.first, want_ids.end()));
    EXPECT_EQ(w.offset(), static_cast<int64_t>(text.size()));
    // The high-water mark is the buffer's capacity, which can run ahead of its size as the string
    // grows; hence the factor of two over one chunk plus one held line.
    EXPECT_LE(w.buffer_high_water(), 2 * (limits.read_chunk + limits.max_line))
        << "the buffer must not grow with the transcript (" << text.size() << " bytes)";
  }
}

TEST_F(WatcherTest, AnOverlongLineIsSkippedAcrossPolls) {
  const WatcherLimits limits{.read_chunk = 1024, .max_line = 8192};
  std::string first = rec("user", "a") + "\n";
  // 32768 bytes of content, four times max_line.
  std::string huge = rec("user", "huge", fmt::format(R"("{}")", std::string(4 * limits.max_line, 'h')));
  // Leaves the last 100 bytes and the line feed for the second poll, so the skip must carry over
  // between passes.
  size_t cut = huge.size() - 100;
  // In this pass the held line grows past max_line: the buffer is cleared and the watcher drops
  // bytes until the next line feed.
  append(first + huge.substr(0, cut));
  Watcher w(path_fn_, 0, kPollInterval, limits);
  EXPECT_THAT(uuids(poll(w)), ElementsAre("a"));

  // The rest of the long line, then a record that must keep its true id.
  std::string after = rec("user", "b") + "\n";
  append(huge.substr(cut) + "\n" + after);
  auto got = poll(w);
  EXPECT_THAT(uuids(got), ElementsAre("b"));
  // The dropped bytes still advance the offset, so b's id is the full byte total, including huge's
  // line feed.
  EXPECT_THAT(ids(got), ElementsAre(first.size() + huge.size() + 1 + after.size()));
  EXPECT_LE(w.buffer_high_water(), 2 * (limits.read_chunk + limits.max_line));
}

TEST_F(WatcherTest, AMissingFileIsWaitedFor) {
  Watcher w(path_fn_, 0);
  // stat fails on the missing file, so the pass returns true with nothing read; the path is
  // already remembered, so the next pass reads from byte 0 without a restart.
  EXPECT_THAT(poll(w), IsEmpty());
  append(rec("user", "a") + "\n");
  EXPECT_THAT(uuids(poll(w)), ElementsAre("a"));
}

TEST_F(WatcherTest, AShrunkenFileIsReadAgainFromItsStart) {
  // Ends without a line feed, so c-partial sits in the partial buffer when the file is cut.
  std::string long_text = rec("user", "a", R"("a long first message to make the file long")") + "\n" +
                          rec("user", "b") + "\n" + rec("user", "c-partial");
  append(long_text);
  Watcher w(path_fn_, 0);
  EXPECT_THAT(uuids(poll(w)), ElementsAre("a", "b"));

  // Rewritten shorter: the held partial line and the old offset mean nothing now.
  std::filesystem::resize_file(path_, 0);
  std::string fresh = rec("user", "x") + "\n";
  append(fresh);
  // Detection rests on the new size being below the offset; a rewrite that grew past the old
  // length would not be seen as one.
  ASSERT_LT(fresh.size(), long_text.size());
  auto got = poll(w);
  EXPECT_THAT(uuids(got), ElementsAre("x"));
  // The restart clears the held partial line too, so x's id counts from the new start rather than
  // being joined to c-partial.
  EXPECT_THAT(ids(got), ElementsAre(fresh.size()));

  append(rec("user", "y") + "\n");
  EXPECT_THAT(uuids(poll(w)), ElementsAre("y"));
}

TEST_F(WatcherTest, ResumePointPastTheEndReadsTheFileFromItsStart) {
  // An id from a longer transcript that has since been replaced.
  std::string text = rec("user", "a") + "\n";
  append(text);
  // The first path keeps this offset (its base is 0), and then the size check finds the file
  // shorter and restarts from byte 0.
  Watcher w(path_fn_, 1'000'000);
  EXPECT_THAT(ids(poll(w)), ElementsAre(text.size()));
}

TEST_F(WatcherTest, RunWakesForGrowthNewPathsAndTruncation) {
  auto ctx = base::Context::with_cancel(base::Context::background());
  const auto other = dir_.path() / "other.jsonl";
  std::mutex mu;
  std::string current = path_.string();
  // The mutex is needed because the path function may run on the watcher's thread or the timer
  // thread while the test changes `current`.
  Watcher w(
      [&] {
        std::lock_guard lock(mu);
        return current;
      },
      0, std::chrono::milliseconds(5));
  std::thread t([&] { w.run(ctx, queue_); });
  // Bounds each wait, so a missing event fails the test instead of hanging it.
  auto deadline = base::Context::with_timeout(ctx, std::chrono::seconds(10));
  auto next_uuid = [&] {
    auto ev = queue_.pop(deadline);
    return ev ? ev->message.uuid : "(none)";
  };

  append(rec("user", "a") + "\n");
  EXPECT_EQ(next_uuid(), "a");
  append(rec("user", "b") + "\n");
  EXPECT_EQ(next_uuid(), "b");

  // The other file is written before the switch, so its first pass reads both records.
  append(rec("user", "c") + "\n" + rec("user", "c2") + "\n", other);
  {
    std::lock_guard lock(mu);
    current = other.string();
  }
  EXPECT_EQ(next_uuid(), "c");
  EXPECT_EQ(next_uuid(), "c2");

  // d is shorter than c and c2 together, so the size falls below the offset and the file is read
  // again from its start.
  std::filesystem::resize_file(other, 0);
  append(rec("user", "d") + "\n", other);
  EXPECT_EQ(next_uuid(), "d");

  ctx->cancel();
  // Returns only because cancel() ended run's sleep.
  t.join();
}

TEST_F(WatcherTest, CancellationEndsRunBetweenPollsAndOnAFullQueue) {
  // With 64 slots all three events fit and run sleeps; with 1 slot the pass blocks while queueing,
  // so both ways of waiting meet the cancellation.
  for (size_t capacity : {64u, 1u}) {
    SCOPED_TRACE(capacity);
    std::filesystem::remove(path_);
    append(rec("user", "a") + "\n" + rec("user", "b") + "\n" + rec("user", "c") + "\n");
    EventQueue queue(capacity);
    auto ctx = base::Context::with_cancel(base::Context::background());
    // An hour between polls: only the cancellation can end the wait.
    Watcher w(path_fn_, 0, std::chrono::hours(1));
    std::thread t([&] { w.run(ctx, queue); });
    ASSERT_TRUE(testsupport::poll_until([&] { return queue.size() == std::min<size_t>(capacity, 3); }));
    ctx->cancel();
    t.join();
    // run must leave the queue open for its owner.
    EXPECT_FALSE(queue.closed()) << "the queue belongs to the owner";
  }
}

TEST_F(WatcherTest, ContextEndingWhileThePathIsAskedEndsRun) {
  append(rec("user", "a") + "\n");
  auto ctx = base::Context::with_cancel(base::Context::background());
  std::atomic<int> calls{0};
  // The second call comes from the check between polls: the context ends
  // while that check runs, and nothing is found.
  Watcher w(
      [&] {
        // The first call comes from the first poll; the second, from the check between polls,
        // cancels and then stalls.
        if (++calls == 2) {
          ctx->cancel();
          // Give run() time to see the end while the check still runs.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return path_.string();
      },
      0, std::chrono::milliseconds(5));
  std::thread t([&] { w.run(ctx, queue_); });
  t.join();
  // No third call: run returned without another poll.
  EXPECT_EQ(calls, 2);
  // Only a, from the first poll, was ever queued.
  EXPECT_EQ(queue_.size(), 1u);
}

TEST_F(WatcherTest, ClosingTheQueueEndsRun) {
  append(rec("user", "a") + "\n" + rec("user", "b") + "\n");
  // One slot and two records, so the pass blocks while queueing b.
  EventQueue queue(1);
  Watcher w(path_fn_, 0, std::chrono::hours(1));
  std::thread t([&] { w.run(ctx_, queue); });
  ASSERT_TRUE(testsupport::poll_until([&] { return queue.size() == 1; }));
  // The blocked push fails, poll returns false, and run returns.
  queue.close();
  t.join();
  // Closing keeps what is already queued: a is still there to take.
  auto left = queue.try_pop();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->message.uuid, "a");
}

// A watcher that polls once an hour, run on a thread of its own: whatever it
// delivers after its first poll came from a reported change of its file.
class WokenWatcher {
 public:
  // Members are built in declaration order, so thread_ starts only after the queue, context and
  // watcher exist; the lambda holds its own copy of the path string.
  explicit WokenWatcher(std::filesystem::path path)
      : path_(std::move(path)),
        watcher_([p = path_.string()] { return p; }, 0, std::chrono::hours(1)),
        thread_([this] { watcher_.run(ctx_, queue_); }) {}
  // Cancel, then join in the body: the thread has stopped before the watcher and queue it uses are
  // destroyed.
  ~WokenWatcher() {
    ctx_->cancel();
    thread_.join();
  }

  // The next event's uuid, waiting at most ten seconds.
  std::string next_uuid() {
    // The timeout is derived from ctx_, so it also ends when the watcher is cancelled.
    auto ev = queue_.pop(base::Context::with_timeout(ctx_, std::chrono::seconds(10)));
    return ev ? ev->message.uuid : "(none)";
  }

 private:
  std::filesystem::path path_;
  base::ContextPtr ctx_ = base::Context::with_cancel(base::Context::background());
  EventQueue queue_{kQueueCapacity};
  Watcher watcher_;
  std::thread thread_;
};

// Open inotify descriptors of this process.
int inotify_descriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // Passing an error_code stops a descriptor that closes during the walk from throwing; the
    // failed read yields an empty path, which is not counted.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify") n++;
  }
  return n;
}

TEST_F(WatcherTest, AChangeOfTheFileWakesRunWithoutWaitingForThePoll) {
  // Long enough that each one-record rewrite below is shorter, so the cut and rename cases show up
  // as a shrunk file.
  const std::string a = rec("user", "a", R"("a first message long enough to be cut back")") + "\n";
  struct Case {
    const char* name;
    bool exists;  // the file is there when the watcher starts
    std::function<void()> change;
    const char* want;
  } cases[] = {
      {"appended", true, [this] { append(rec("user", "b") + "\n"); }, "b"},
      {"created after the start", false, [this] { append(rec("user", "b") + "\n"); }, "b"},
      {"cut back and written again", true,
       [this] {
         std::filesystem::resize_file(path_, 0);
         append(rec("user", "x") + "\n");
       },
       "x"},
      {"replaced by a rename", true,
       [this] {
         auto fresh = dir_.path() / "fresh.tmp";
         append(rec("user", "x") + "\n", fresh);
         // The rename puts a different, shorter file under the same path.
         std::filesystem::rename(fresh, path_);
       },
       "x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(path_);
    if (tc.exists) append(a);
    // Built after the file's starting state is set; an hour between polls means anything delivered
    // within ten seconds came from a wake.
    WokenWatcher w(path_);
    if (tc.exists) {
      ASSERT_EQ(w.next_uuid(), "a");
    }
    tc.change();
    EXPECT_EQ(w.next_uuid(), tc.want);
    // And again: a wake is not spent on the first change.
    append(rec("user", "again") + "\n");
    // A second change must wake run again as well.
    EXPECT_EQ(w.next_uuid(), "again");
  }
}

TEST_F(WatcherTest, WatchersShareOneDescriptorThatGoesWithTheLast) {
  // No inotify descriptor may be open before any watcher starts.
  ASSERT_EQ(inotify_descriptors(), 0);
  const auto other = dir_.path() / "other.jsonl";
  auto first = std::make_unique<WokenWatcher>(path_);
  auto second = std::make_unique<WokenWatcher>(path_);
  // The third watcher follows another file in the same folder.
  auto third = std::make_unique<WokenWatcher>(other);
  append(rec("user", "a") + "\n");
  append(rec("user", "o") + "\n", other);
  EXPECT_EQ(first->next_uuid(), "a");
  EXPECT_EQ(second->next_uuid(), "a");
  EXPECT_EQ(third->next_uuid(), "o");
  // All three watchers, across two files, share one descriptor.
  EXPECT_EQ(inotify_descriptors(), 1);

  // The folder's watch stays while anyone still follows a file in it.
  first.reset();
  second.reset();
  append(rec("user", "o2") + "\n", other);
  // With two watchers gone, the third is still woken by changes to its file.
  EXPECT_EQ(third->next_uuid(), "o2");

  third.reset();
  EXPECT_EQ(inotify_descriptors(), 0) << "the last watcher takes the descriptor and its thread along";
}

}  // namespace
}  // namespace ostrel::conversation
