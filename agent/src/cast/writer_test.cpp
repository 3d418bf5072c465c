// Tests of the cast writer and the cast clock.
#include "cast/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::cast {
namespace {

using namespace std::chrono_literals;

// A wall clock without a monotonic reading, moved by hand.
class FakeClock final : public Clock {
 public:
  // now() carries no monotonic reading, so the writer's elapsed() falls back to wall-clock
  // differences.
  explicit FakeClock(std::chrono::system_clock::time_point t) : now_(t) {}
  Time now() override { return Time{now_, std::nullopt}; }
  // duration_cast truncates to system_clock's tick if that is coarser than nanoseconds.
  void advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d); }
  void set(std::chrono::system_clock::time_point t) { now_ = t; }

 private:
  std::chrono::system_clock::time_point now_;
};

// Counts every call, failed ones included; while fail is set nothing is appended.
class StringSink final : public Sink {
 public:
  base::Status write(std::string_view data) override {
    writes++;
    if (fail) return base::fail("write cast: no space left on device");
    text.append(data);
    return {};
  }
  std::string text;
  bool fail = false;
  int writes = 0;
};

// 2026-01-02T03:04:05.600Z: a start with a fraction, so the header must truncate.
const auto kStart = std::chrono::system_clock::time_point(1767323045600ms);
// The timestamp is kStart with its 600 ms fraction dropped; width and height are the 80x24
// defaults.
constexpr std::string_view kHeader = R"({"version":2,"width":80,"height":24,"timestamp":1767323045})";

// Splits on line feeds and reports a failure if the text does not end in one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    EXPECT_NE(nl, std::string::npos) << "every line ends in a line feed: " << text;
    if (nl == std::string::npos) break;
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  StringSink sink;
  std::unique_ptr<Writer> writer;

  // The fake clock goes in through opts, so the writer's start time is kStart.
  explicit Fixture(Options opts = {}) {
    opts.clock = clock;
    auto w = Writer::create(sink, opts);
    EXPECT_TRUE(w.has_value());
    if (w) writer = std::move(*w);
  }
  void write_at(std::chrono::nanoseconds since_start, std::string_view data) {
    // Sets the clock to kStart plus the offset, not the previous reading plus the offset, so each
    // call names an absolute moment.
    clock->set(kStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(since_start));
    // ASSERT in a void helper returns only from the helper; the test body goes on.
    ASSERT_TRUE(writer->write(data).has_value());
  }
};

TEST(CastWriter, HeaderWaitsInTheBufferAndTakesDefaults) {
  Fixture f;
  // Empty because the header is still in the writer's buffer.
  EXPECT_EQ(f.sink.text, "");
  ASSERT_TRUE(f.writer->close().has_value());
  EXPECT_EQ(f.sink.text, std::string(kHeader) + "\n");

  Fixture sized(Options{.width = 200, .height = 50});
  ASSERT_TRUE(sized.writer->flush().has_value());
  EXPECT_EQ(lines(sized.sink.text).at(0),
            R"({"version":2,"width":200,"height":50,"timestamp":1767323045})");
}

TEST(CastWriter, WritesWithinOneWindowShareAnEvent) {
  Fixture f;
  f.write_at(0ms, "a");
  f.write_at(3ms, "b");
  f.write_at(7ms, "c");  // 7 ms after the batch opened: emits "ab", opens the next batch
  f.write_at(9ms, "d");
  ASSERT_TRUE(f.writer->close().has_value());
  // The second event is stamped 0.007, its batch's first write, not 9 ms.
  EXPECT_EQ(f.sink.text, std::string(kHeader) + "\n" +
                             "[0,\"o\",\"ab\"]\n"
                             "[0.007,\"o\",\"cd\"]\n");
}

TEST(CastWriter, WindowIsConfigurableAndEventsArePerBatchStart) {
  // With a 100 ms window: 1599 - 1500 = 99 ms shares the batch, 1600 - 1500 = 100 ms reaches the
  // window and emits "xy".
  Fixture f(Options{.window = 100ms});
  f.write_at(1500ms, "x");
  f.write_at(1599ms, "y");
  f.write_at(1600ms, "z");
  ASSERT_TRUE(f.writer->flush().has_value());
  auto got = lines(f.sink.text);
  // Header plus two events; flush() emits the still-open "z" batch.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], R"([1.5,"o","xy"])");
  EXPECT_EQ(got[2], R"([1.6,"o","z"])");
}

TEST(CastWriter, SecondsAreWrittenInShortestForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // 999 ns and 1 us sit on either side of the switch from scientific to fixed notation.
  const Case cases[] = {
      {0ns, "0"},
      {-5ms, "0"},
      {1ns, "1e-9"},
      {999ns, "9.99e-7"},
      {1us, "0.000001"},
      {1500ns, "0.0000015"},
      {7ms, "0.007"},
      {123456789ns, "0.123456789"},
      {1s, "1"},
      {3007ms, "3.007"},
      {1500ms, "1.5"},
      {3600s + 1ns, "3600.000000001"},
      {86400s * 365, "31536000"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_seconds(c.d), c.want) << c.d.count() << "ns";
}

TEST(CastClock, DifferencesUseTheMonotonicReadingWhenBothHaveOne) {
  const auto wall = kStart;
  const auto mono = std::chrono::steady_clock::time_point(100s);
  // The wall clock was set back an hour between the readings.
  Time a{wall, mono};
  // The monotonic times are 7 ms apart while the wall times are an hour apart backwards.
  Time b{wall - 1h, mono + 7ms};
  EXPECT_EQ(elapsed(a, b), 7ms);
  EXPECT_EQ(elapsed(Time{wall, std::nullopt}, b), -1h) << "without both, the wall times count";

  auto real = real_clock();
  Time first = real->now();
  Time second = real->now();
  // The real clock supplies a monotonic reading, so its differences cannot go negative.
  EXPECT_TRUE(first.mono.has_value());
  EXPECT_GE(elapsed(first, second).count(), 0);
}

TEST(CastWriter, ABatchBeforeTheStartIsAtZero) {
  Fixture f;
  // The batch opens 2 s before the writer's start and is written at time 0.
  f.write_at(-2s, "early");
  ASSERT_TRUE(f.writer->flush().has_value());
  EXPECT_EQ(lines(f.sink.text).at(1), R"([0,"o","early"])");
}

TEST(CastWriter, TextIsEscapedAsTheAgentWritesJson) {
  Fixture f;
  f.write_at(0ms, std::string("q\" b\\ \b\f\n\r\t \x1b[0m \x01 <a>&b \u2028\u2029 \xff caf\xc3\xa9 \xf0\x9f\x98\x80"));
  ASSERT_TRUE(f.writer->flush().has_value());
  EXPECT_EQ(lines(f.sink.text).at(1),
            R"([0,"o","q\" b\\ \b\f\n\r\t \u001b[0m \u0001 \u003ca\u003e\u0026b \u2028\u2029 \ufffd café 😀"])");
}

TEST(CastWriter, ACharacterCutByABatchEdgeStaysWhole) {
  const std::string euro = "\xe2\x82\xac";
  {
    SCOPED_TRACE("the cut character goes out with the next batch");
    Fixture f;
    // At 7 ms the emit sends only "A"; the two cut bytes stay pending, the batch restarts at 7 ms,
    // and the last byte plus "B" complete it.
    f.write_at(0ms, "A" + euro.substr(0, 2));
    f.write_at(7ms, euro.substr(2) + "B");
    ASSERT_TRUE(f.writer->close().has_value());
    auto got = lines(f.sink.text);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], R"([0,"o","A"])");
    EXPECT_EQ(got[2], "[0.007,\"o\",\"" + euro + "B\"]");
  }
  {
    SCOPED_TRACE("a batch of nothing but a cut character waits");
    Fixture f;
    // At 10 ms nothing can be emitted, so the batch's time moves to 10 ms and the whole character
    // goes out as one event at 0.01.
    f.write_at(0ms, euro.substr(0, 1));
    f.write_at(10ms, euro.substr(1));
    ASSERT_TRUE(f.writer->close().has_value());
    auto got = lines(f.sink.text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "[0.01,\"o\",\"" + euro + "\"]");
  }
  {
    SCOPED_TRACE("a character still cut at the close is replaced");
    Fixture f;
    f.write_at(0ms, "A" + euro.substr(0, 2));
    ASSERT_TRUE(f.writer->close().has_value());
    EXPECT_EQ(lines(f.sink.text).at(1), R"([0,"o","A\ufffd\ufffd"])");
  }
}

TEST(CastWriter, AFailedWriteIsKeptAndAnsweredEverAfter) {
  Fixture f;
  f.sink.fail = true;
  // Fits the buffer: the failure shows only when the buffer must reach the sink.
  f.write_at(0ms, "small");
  // Emits "small" into the buffer without touching the sink; the 5000 x's start the next batch.
  f.write_at(6ms, std::string(5000, 'x'));
  f.clock->set(kStart + 20ms);
  // The 5000-byte event line does not fit the buffer's free room, so the buffer is filled and
  // flushed into the failing sink.
  auto st = f.writer->write("y");  // emits the 5000-byte batch: the buffer overflows into the failing sink
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write cast: no space left on device");

  // Now sticky: nothing more reaches the sink, even once it would work again.
  f.sink.fail = false;
  int writes = f.sink.writes;
  auto again = f.writer->write("z");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), st.error().message());
  auto flushed = f.writer->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().message(), st.error().message());
  // No sink call happened after the failure, and the sink holds nothing because every call so far
  // failed.
  EXPECT_EQ(f.sink.writes, writes);
  EXPECT_EQ(f.sink.text, "");
}

TEST(CastWriter, LargeEventsPassThroughAndKeepOrder) {
  Fixture f;
  const std::string big(10000, 'b');
  f.write_at(0ms, "first");
  f.write_at(6ms, big);
  f.write_at(12ms, "last");
  ASSERT_TRUE(f.writer->close().has_value());
  // The 10000-byte event is larger than the buffer: the buffer is flushed first, then the event
  // goes straight through, so the three events stay in order.
  EXPECT_EQ(f.sink.text, std::string(kHeader) + "\n[0,\"o\",\"first\"]\n[0.006,\"o\",\"" + big +
                             "\"]\n[0.012,\"o\",\"last\"]\n");
}

}  // namespace
}  // namespace ostrel::cast
