// Tests of the shared ticker: ticks, ended contexts, file-change wakes.
#include "conversation/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace ostrel::conversation {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, NewsIsAskedAtEachTickUntilItAnswers) {
  auto ctx = base::Context::background();
  auto first = base::Clock::now() + 30ms;
  std::vector<base::Clock::time_point> asked;
  std::function<bool()> news = [&] {
    asked.push_back(base::Clock::now());
    return asked.size() == 3;
  };
  EXPECT_TRUE(sleep_until_news(ctx, first, 20ms, news));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_GE(asked[0], first) << "never before the first tick";
  EXPECT_GE(asked[2] - asked[0], 2 * 20ms - kTickGrain) << "one interval apart, give or take the grid";
}

TEST(TickerTest, AnEndedContextEndsTheSleep) {
  struct Case {
    const char* name;
    bool end_in_check;  // the context ends while `news` runs, else from another thread
  } cases[] = {{"during the check", true}, {"between ticks", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = base::Context::with_cancel(base::Context::background());
    std::function<bool()> news = [&] {
      if (tc.end_in_check) ctx->cancel();
      return false;
    };
    std::thread canceller;
    auto first = base::Clock::now();
    if (!tc.end_in_check) {
      first += std::chrono::hours(1);
      canceller = std::thread([&] { ctx->cancel(); });
    }
    EXPECT_FALSE(sleep_until_news(ctx, first, std::chrono::hours(1), news));
    if (canceller.joinable()) canceller.join();
  }
}

TEST(TickerTest, NewsIsNeverAskedAfterTheSleepReturned) {
  auto ctx = base::Context::background();
  std::atomic<int> first_calls{0};
  std::function<bool()> first_news = [&] { return ++first_calls == 1; };
  EXPECT_TRUE(sleep_until_news(ctx, base::Clock::now(), 20ms, first_news));

  // Ticks are served in order: by the third tick of a later sleeper, any
  // tick the first one could still have had is past.
  int later_calls = 0;
  std::function<bool()> later_news = [&] { return ++later_calls == 3; };
  EXPECT_TRUE(sleep_until_news(ctx, base::Clock::now(), 20ms, later_news));
  EXPECT_EQ(first_calls, 1);
}

TEST(TickerTest, AChangeOfTheFileEndsTheSleepWithoutATick) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  std::function<bool()> news = [] { return false; };
  // No tick comes in time: only the change (or, failing it, the deadline)
  // ends the sleep.
  auto sleep = [&](FileWake& wake) {
    auto ctx = base::Context::with_timeout(base::Context::background(), 10s);
    return sleep_until_news(ctx, base::Clock::now() + std::chrono::hours(1), std::chrono::hours(1), news,
                            &wake);
  };
  FileWake wake;
  wake.follow(path.string());
  EXPECT_TRUE(sleep(wake)) << "a new watch counts as a change: what came before it is unknown";

  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Written before or during the sleep: either way it ends the sleep.
    std::thread writer([&] { std::ofstream(path, std::ios::app) << "x\n"; });
    EXPECT_TRUE(sleep(wake));
    writer.join();
  }
}

}  // namespace
}  // namespace ostrel::conversation
