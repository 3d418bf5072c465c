// Tests of live summaries: transcript following and git statistics.
#include "workspace/summary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "tests/support/support.h"
#include "workspace/store.h"
#include "workspace/transcript_location.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::git;
using testsupport::TempDir;
using testsupport::write_file;

// 2026-01-02T03:04:05Z, a whole second.
const WallClock::time_point kT0 = WallClock::from_time_t(1767323045);

// A clock that tests move by hand; readable from the summary's threads.
struct FakeClock {
  // Atomic because the summary's watcher and consumer threads may call the clock while the test
  // thread moves it.
  std::atomic<int64_t> offset_ms{0};
  NowFunc fn() {
    // The lambda captures this, so the clock must outlive every Summary built from it; each test
    // declares its clock before the summary, so the clock is destroyed last.
    return [this] { return kT0 + std::chrono::milliseconds(offset_ms.load()); };
  }
  void set(std::chrono::milliseconds d) { offset_ms = d.count(); }
};

// Fills only the role and content, the parts the header says apply_event reads; every other field
// keeps its default.
conversation::Event assistant(std::vector<protocol::ContentBlock> blocks) {
  conversation::Event e;
  e.message.role = "assistant";
  e.message.content = std::move(blocks);
  return e;
}
protocol::ContentBlock text(std::string t) { return {.type = "text", .text = std::move(t)}; }
// A tool_use block carries no text, so it can never become the last reply.
protocol::ContentBlock tool(std::string name) {
  return {.type = "tool_use", .id = "t1", .name = std::move(name)};
}

TEST(StartingSummary, HasNoStatisticsAndEqualTimes) {
  FakeClock clock;
  // Nothing has run yet, so both times equal kT0, the duration is 0 and endedAt is null.
  EXPECT_EQ(
      base::json::to_json(starting_summary(clock.fn())),
      R"({"state":"starting","startedAt":"2026-01-02T03:04:05Z","endedAt":null,"duration":0,)"
      R"("lastActivity":"2026-01-02T03:04:05Z","tokenUsage":{"input_tokens":0,"output_tokens":0,)"
      R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0},"changedFiles":0,)"
      R"("filesTouched":[],"commitCount":0,"lastAssistantMessage":null})");
}

TEST(Summary, SnapshotKeysTimesAndLastReply) {
  FakeClock clock;
  // An empty worktree makes snapshot run no git, so every statistic reads zero.
  Summary s("a1", "", {}, clock.fn());
  // Activity at 1.5 s reads as 03:04:06 because format_utc cuts 06.5 down to whole seconds.
  clock.set(1500ms);
  s.apply_event(assistant({text("one"), text("two")}));
  clock.set(4200ms);
  // Stopped at 4.2 s: endedAt 03:04:09 and duration 4, both cut rather than rounded.
  s.stop();
  // Moving the clock after the stop changes nothing, since the duration runs to the fixed end
  // time.
  clock.set(60s);
  EXPECT_EQ(
      base::json::to_json(s.snapshot(base::Context::background())),
      R"({"state":"exited","startedAt":"2026-01-02T03:04:05Z","endedAt":"2026-01-02T03:04:09Z",)"
      R"("duration":4,"lastActivity":"2026-01-02T03:04:06Z","tokenUsage":{"input_tokens":0,)"
      R"("output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},)"
      R"("changedFiles":0,"filesTouched":[],"commitCount":0,"lastAssistantMessage":"two"})");
}

TEST(Summary, DurationIsWholeSecondsCutTowardZeroAndNeverNegative) {
  struct Case {
    const char* name;
    std::chrono::milliseconds now;
    std::optional<std::chrono::milliseconds> stop_at;
    int64_t want;
  };
  // Traced: 2.9 s gives 2, 0.999 s gives 0, a stop at 5.5 s gives 5 however late it is asked, and
  // a clock 3 s behind the start gives 0 instead of -3.
  const Case cases[] = {
      {"running 2.9 s", 2900ms, std::nullopt, 2},
      {"running 0.999 s", 999ms, std::nullopt, 0},
      {"stopped at 5.5 s, asked much later", 100s, 5500ms, 5},
      {"clock set back", -3s, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // A fresh clock and summary for each case, so one case's stop cannot carry over into the next.
    FakeClock clock;
    Summary s("a1", "", {}, clock.fn());
    if (c.stop_at) {
      clock.set(*c.stop_at);
      s.stop();
    }
    clock.set(c.now);
    auto snap = s.snapshot(base::Context::background());
    EXPECT_EQ(snap.duration, c.want) << c.name;
    // Only a stop sets the end time; a summary that is still running has none.
    EXPECT_EQ(snap.ended_at.has_value(), c.stop_at.has_value()) << c.name;
  }
}

TEST(Summary, LastReplyIsTheLatestNonEmptyTextOfAnAssistant) {
  FakeClock clock;
  Summary s("a1", "", {}, clock.fn());
  auto reply = [&] { return s.snapshot(base::Context::background()).last_assistant_message; };
  EXPECT_EQ(reply(), std::nullopt);

  s.apply_event(assistant({text("")}));  // an empty text is never a reply
  EXPECT_EQ(reply(), std::nullopt);

  // The last text block is empty, so the last non-empty text, "second", wins even though it
  // follows a tool call.
  s.apply_event(assistant({text("first"), tool("Bash"), text("second"), text("")}));
  EXPECT_EQ(reply(), "second");

  s.apply_event(assistant({tool("Edit")}));  // only a tool call: unchanged
  conversation::Event user;
  user.message.role = "user";
  user.message.content = {text("a question")};
  // 7 s past kT0 is 03:04:12, which the user event sets as the last activity while the reply stays
  // unchanged.
  clock.set(7s);
  s.apply_event(user);  // counts as activity, never as a reply
  auto snap = s.snapshot(base::Context::background());
  EXPECT_EQ(snap.last_assistant_message, "second");
  EXPECT_EQ(snap.last_activity, "2026-01-02T03:04:12Z");
}

// Restarting a stopped summary must read as a fresh run, not as the old exit.
TEST(Summary, BegunAgainAfterStopReadsRunningWithFreshTimes) {
  FakeClock clock;
  Summary s("a1", "", {}, clock.fn());
  // No alive function is given, so only the stop below can end this run.
  s.start([] { return std::string(); });
  s.apply_event(assistant({text("old reply")}));
  clock.set(10s);
  s.stop();
  EXPECT_FALSE(s.running());
  EXPECT_EQ(s.snapshot(base::Context::background()).state, "exited");

  clock.set(30s);
  // The restart at 30 s resets both the start and the activity to 03:04:35 and clears the end;
  // read at 33 s, the duration is 3.
  s.start([] { return std::string(); });
  EXPECT_TRUE(s.running());
  clock.set(33s);
  auto snap = s.snapshot(base::Context::background());
  EXPECT_EQ(snap.state, "running");
  EXPECT_EQ(snap.started_at, "2026-01-02T03:04:35Z");
  EXPECT_EQ(snap.last_activity, "2026-01-02T03:04:35Z");
  EXPECT_EQ(snap.ended_at, std::nullopt);
  EXPECT_EQ(snap.duration, 3);
  s.stop();
}

// A session that ends by itself (the user's /exit, a crash) reads as ended,
// as after a stop, at the time its end was noticed.
TEST(Summary, ASessionThatEndsByItselfEndsTheRecord) {
  FakeClock clock;
  Summary s("a1", "", {}, clock.fn());
  std::atomic<bool> alive{true};
  auto state = [&] { return s.snapshot(base::Context::background()).state; };
  // The session is checked every 20 ms instead of the 1 s default, so the end is noticed quickly.
  s.start([] { return std::string(); }, [&] { return alive.load(); }, 20ms);
  // The clock moves before the session dies, so the end is noticed at 5 s, which reads 03:04:10.
  clock.set(5s);
  alive = false;
  ASSERT_TRUE(testsupport::poll_until([&] { return state() == "exited"; }));
  // The record no longer reads as running even though its threads are joined only by a later
  // start, stop or the destructor.
  EXPECT_FALSE(s.running());
  auto snap = s.snapshot(base::Context::background());
  EXPECT_EQ(snap.ended_at, "2026-01-02T03:04:10Z");
  clock.set(60s);
  // The end time stays where the end was noticed, so the duration is still 5 at 60 s.
  EXPECT_EQ(s.snapshot(base::Context::background()).duration, 5);

  // A stop afterwards keeps the time the end was seen.
  s.stop();
  // A stop after the session ended by itself keeps the end time that was already noticed.
  EXPECT_EQ(s.snapshot(base::Context::background()).ended_at, "2026-01-02T03:04:10Z");

  // Begun again (the ended run is joined first), it runs afresh.
  alive = true;
  // start first joins the threads of the ended run, then begins a new one.
  s.start([] { return std::string(); }, [&] { return alive.load(); }, 20ms);
  EXPECT_TRUE(s.running());
  EXPECT_EQ(state(), "running");
  alive = false;
  ASSERT_TRUE(testsupport::poll_until([&] { return state() == "exited"; }));
  // A start after a self-ended run needs no stop in between and reads as running again.
  s.start([] { return std::string(); });
  EXPECT_EQ(state(), "running");
  s.stop();
}

// ---- git statistics on a real clone with an upstream --------------------------

class GitStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clone's branch tracks the origin's branch, so there is an upstream to count commits and
    // log paths ahead of.
    testsupport::init_repo(dir_.path() / "origin");
    git(dir_.path(), {"clone", "-q", (dir_.path() / "origin").string(), "work"});
    work_ = dir_.path() / "work";
  }
  void commit(const std::string& message) {
    // "add -A" also stages new and deleted files, so a commit captures the whole worktree.
    git(work_, {"add", "-A"});
    git(work_, {"commit", "-q", "-m", message});
  }

  TempDir dir_;
  fs::path work_;
  // The test process's own environment serves as the session environment of the git runs.
  std::vector<std::string> env_ = base::environ_list();
};

TEST_F(GitStatsTest, CountsChangesAndCommitsAheadOfUpstream) {
  write_file(work_ / "z.txt", "z\n");
  write_file(work_ / "a.txt", "a\n");
  write_file(work_ / "old.txt", "old\n");
  // The first commit ahead touches z.txt, a.txt and old.txt; the second touches only a.txt.
  commit("three files");
  write_file(work_ / "a.txt", "a again\n");
  commit("a again");
  // Worktree changes on top: a file both committed and changed, a staged
  // rename, and an untracked file inside a new folder (listed with -uall).
  write_file(work_ / "a.txt", "a changed\n");
  // A staged rename: the status paths list only new.txt, while old.txt appears only through the
  // commit log.
  git(work_, {"mv", "old.txt", "new.txt"});
  write_file(work_ / "sub" / "deep.txt", "x\n");

  // Guards the premise: git must report this change as a rename for the new-name-only rule to be
  // exercised.
  ASSERT_NE(git(work_, {"status", "--porcelain=v1"}).find("R  old.txt -> new.txt"),
            std::string::npos);

  auto ctx = base::Context::background();
  EXPECT_EQ(git_status_paths(ctx, work_.string(), env_),
            (std::vector<std::string>{"a.txt", "new.txt", "sub/deep.txt"}));
  // git log lists the newest commit first: a.txt comes from "a again", then old.txt and z.txt from
  // the earlier commit, each kept once.
  EXPECT_EQ(git_log_paths(ctx, work_.string(), env_),
            (std::vector<std::string>{"a.txt", "old.txt", "z.txt"}));
  EXPECT_EQ(git_commit_count(ctx, work_.string(), env_), 2);

  // files_touched joins the status paths {a, new, sub/deep} and the log paths {a, old, z} into
  // five sorted names; changed_files counts only the three status paths.
  GitStats stats = git_stats(ctx, work_.string(), env_);
  EXPECT_EQ(stats.changed_files, 3);
  EXPECT_EQ(stats.files_touched,
            (std::vector<std::string>{"a.txt", "new.txt", "old.txt", "sub/deep.txt", "z.txt"}));
  EXPECT_EQ(stats.commit_count, 2);
}

TEST_F(GitStatsTest, BranchWithoutUpstreamCountsOnlyTheWorktree) {
  // A new local branch has no upstream, so the log paths are empty and the commit count is 0.
  git(work_, {"switch", "-q", "-c", "lonely"});
  write_file(work_ / "b.txt", "b\n");
  commit("on a branch nobody tracks");
  write_file(work_ / "README.md", "changed\n");

  GitStats stats = git_stats(base::Context::background(), work_.string(), env_);
  EXPECT_EQ(stats.changed_files, 1);
  EXPECT_EQ(stats.files_touched, (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(stats.commit_count, 0);
}

TEST_F(GitStatsTest, QuotedPathsStayAsGitPrintsThem) {
  write_file(work_ / "with space.txt", "s\n");
  GitStats stats = git_stats(base::Context::background(), work_.string(), env_);
  // git quotes a name containing a space, and the quotes stay in the result.
  EXPECT_EQ(stats.files_touched, (std::vector<std::string>{"\"with space.txt\""}));
}

TEST(GitStats, EmptyOrMissingWorktreeGivesNothing) {
  auto ctx = base::Context::background();
  // The empty worktree runs no git at all; the missing folder makes git fail, and a failed run
  // counts as no output.
  for (const std::string& wt : {std::string(), std::string("/nonexistent/worktree")}) {
    GitStats stats = git_stats(ctx, wt, base::environ_list());
    EXPECT_EQ(stats.changed_files, 0) << wt;
    EXPECT_TRUE(stats.files_touched.empty()) << wt;
    EXPECT_EQ(stats.commit_count, 0) << wt;
  }
}

// ---- the summaries of all workspaces, following a real transcript ----------------

TEST(Summaries, FollowTheTranscriptAndReadItAgainAfterARestart) {
  TempDir dir;
  std::string home = (dir.path() / "home").string();
  Store store((dir.path() / "root").string());
  // The explicit home keeps the transcript lookups inside the temporary folder.
  Transcripts transcripts(store, home);
  // Last, so that it ends before what its transcript lookups use.
  Summaries summaries(std::vector<std::string>{});
  auto ctx = base::Context::background();

  // A workspace that was never begun reads as "starting" rather than failing.
  EXPECT_EQ(summaries.of(ctx, "w1").state, "starting");

  std::string worktree = store.worktree_path("w1");
  fs::create_directories(worktree);
  // The transcript is placed in the project folder that Transcripts::current searches for this
  // worktree.
  fs::path transcript = fs::path(claude_project_dir(home, worktree)) / "conv.jsonl";
  write_file(
      transcript,
      R"({"type":"user","uuid":"u1","message":{"role":"user","content":"hi"}})"
      "\n"
      R"({"type":"assistant","uuid":"a1","message":{"role":"assistant","content":[{"type":"text","text":"hello there"}]}})"
      "\n");

  auto path = [&] { return transcripts.current("w1"); };
  summaries.begin("w1", worktree, path);
  auto reply = [&] { return summaries.of(ctx, "w1").last_assistant_message; };
  // Events are applied on the consumer thread, so the test polls until the reply shows up.
  ASSERT_TRUE(testsupport::poll_until([&] { return reply() == "hello there"; }));
  EXPECT_EQ(summaries.of(ctx, "w1").state, "running");

  // end marks the summary exited but keeps it in the map, so the next of() still finds it.
  summaries.end("w1");
  auto ended = summaries.of(ctx, "w1");
  EXPECT_EQ(ended.state, "exited");
  EXPECT_TRUE(ended.ended_at.has_value());

  summaries.begin("w1", "/elsewhere", path);  // an existing summary keeps its worktree
  auto again = summaries.of(ctx, "w1");
  // The existing record starts over: running again, with no end time.
  EXPECT_EQ(again.state, "running");
  EXPECT_EQ(again.ended_at, std::nullopt);
  // The new run reads the transcript from its first byte again.
  EXPECT_TRUE(testsupport::poll_until([&] { return reply() == "hello there"; }));
  // The destructor ends the running summary before the store goes away.
}

}  // namespace
}  // namespace ostrel::workspace
