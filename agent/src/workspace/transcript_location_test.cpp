// Tests of transcript location: project-folder names, the current transcript, turn counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "workspace/store.h"
#include "workspace/transcript_location.h"
#include "workspace/turn_counter.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(ClaudeSlugTest, Table) {
  struct Case {
    std::string path;
    std::string slug;
  };
  const Case cases[] = {
      {"/Users/ann/my project", "-Users-ann-my-project"},
      {"/home/zo\u00eb/caf\u00e9", "-home-zo--caf-"},  // one unit per character
      {"/a\U0001F600b", "-a--b"},                        // a surrogate pair is two units
      {"/a\xff" "b", "-a-b"},                            // an invalid byte is one unit
      {"/" + repeat("a", 199), "-" + repeat("a", 199)},  // exactly 200 units: no hash
      {"/tmp/" + repeat("x", 200), "-tmp-" + repeat("x", 195) + "-c7sxnd"},
      {"/a b/" + repeat("x", 196), "-a-b-" + repeat("x", 195) + "-4eey79"},
      // 251 units but 501 bytes: the limit counts units, not bytes.
      {"/" + repeat("\u00e9", 250), repeat("-", 200) + "-5hvcwf"},
      // 106 characters, 206 units.
      {"/data/" + repeat("\U0001F600", 100), "-data-" + repeat("-", 194) + "-ovrsny"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_slug(c.path), c.slug) << c.path;
}

TEST(ClaudeProjectDirTest, ResolvesSymbolicLinks) {
  TempDir t;
  fs::create_directories(t.path() / "real dir");
  fs::create_symlink(t.path() / "real dir", t.path() / "link");
  const std::string want = "/h/.claude/projects/" + claude_slug((t.path() / "real dir").string());
  EXPECT_EQ(claude_project_dir("/h", (t.path() / "link").string()), want);
  // A folder that does not exist is used as given.
  EXPECT_EQ(claude_project_dir("/h", "/no/such dir"), "/h/.claude/projects/-no-such-dir");
}

TEST(UserTurnsTest, CountsOnlyJsonObjectsOfTypeUser) {
  TempDir t;
  const auto file = t.path() / "a.jsonl";
  write_file(file,
             "{\"type\":\"user\",\"message\":{\"content\":\"hi\"}}\n"
             "{\"type\":\"assistant\"}\n"
             "\n"
             "   \n"
             "plain text\n"
             "[\"user\"]\n"
             "\"user\"\n"
             "{\"type\":7}\n"
             "{\"type\":\"user\"} {\"type\":\"user\"}\n"
             "  {\"type\":\"user\"}  \r\n"
             "{\"Type\":\"user\"}\n"
             "{\"type\":\"user\"}");  // the last line needs no line feed
  EXPECT_EQ(file_user_turns(file.string()), 4);
  EXPECT_EQ(file_user_turns((t.path() / "missing.jsonl").string()), 0);

  write_file(t.path() / "b.jsonl", "{\"type\":\"user\"}\n");
  write_file(t.path() / "c.json", "{\"type\":\"user\"}\n");
  fs::create_directories(t.path() / "d.jsonl");
  EXPECT_EQ(user_turn_count(t.str()), 5);
  EXPECT_EQ(user_turn_count((t.path() / "missing").string()), 0);
}

class TranscriptLocationTest : public ::testing::Test {
 protected:
  TranscriptLocationTest() { fs::create_directories(folder); }

  // User turns of the workspace, counted afresh.
  int64_t user_turns(Transcripts& of, const std::string& id) {
    TurnCounter counter;
    return of.user_turns(id, counter);
  }

  fs::path project() const { return fs::path(claude_project_dir(home, folder)); }

  static void set_mtime(const fs::path& p, time_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  TempDir tmp;
  std::string root = (tmp.path() / "root").string();
  std::string home = (tmp.path() / "home").string();
  std::string folder = (tmp.path() / "my folder").string();
  Store store{root};
  Transcripts transcripts{store, home};
};

TEST_F(TranscriptLocationTest, InPlaceWorkspaceUsesOnlyItsConversationFile) {
  ASSERT_TRUE(store.set("w", WorkspaceFacts{.repo_path = folder, .in_place = true,
                                                 .claude_session_id = "X"}));
  write_file(project() / "other.jsonl", "{\"type\":\"user\"}\n{\"type\":\"user\"}\n");
  EXPECT_EQ(transcripts.current("w").path, "");
  EXPECT_EQ(user_turns(transcripts, "w"), 0);

  write_file(project() / "X.jsonl", "{\"type\":\"user\"}\n");
  EXPECT_EQ(transcripts.current("w").path, (project() / "X.jsonl").string());
  EXPECT_EQ(user_turns(transcripts, "w"), 1);
}

TEST_F(TranscriptLocationTest, OtherWorkspacesUseEveryTranscriptAndTheLatestAsLog) {
  const std::string wt = store.worktree_path("w");
  const fs::path dir = claude_project_dir(home, wt);
  EXPECT_EQ(transcripts.current("w").path, "");  // no project folder yet

  write_file(dir / "b.jsonl", "{\"type\":\"user\"}\n");
  write_file(dir / "a.jsonl", "{\"type\":\"user\"}\n{\"type\":\"user\"}\n");
  write_file(dir / "z.txt", "{\"type\":\"user\"}\n");
  fs::create_directories(dir / "sub.jsonl");
  set_mtime(dir / "a.jsonl", 1000);
  set_mtime(dir / "b.jsonl", 1000);
  set_mtime(dir / "z.txt", 5000);
  EXPECT_EQ(transcripts.current("w").path, (dir / "a.jsonl").string());  // equal times: first name
  EXPECT_EQ(user_turns(transcripts, "w"), 3);

  set_mtime(dir / "b.jsonl", 1001);
  EXPECT_EQ(transcripts.current("w").path, (dir / "b.jsonl").string());
}

// What a running `claude` notes about itself: the conversation it is on.
void note_conversation(const std::string& home, int pid, const std::string& note) {
  write_file(fs::path(home) / ".claude" / "sessions" / (std::to_string(pid) + ".json"), note);
}

std::string note_of(int pid, const std::string& conversation) {
  return R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + conversation + R"(","cwd":"/x"})";
}

// A cleared conversation goes on in a new transcript: the session is
// followed there, its event ids keep growing, and the move outlives both the
// session and the agent.
TEST_F(TranscriptLocationTest, AConversationThatMovesOnIsFollowedWithGrowingIds) {
  constexpr int kPid = 4242;
  constexpr int64_t kStride = kConversationIdStride;
  struct Case {
    const char* name;
    WorkspaceFacts facts;
  };
  const Case cases[] = {
      {"in place, fixed conversation", {.repo_path = folder, .in_place = true, .claude_session_id = "X"}},
      {"worktree", {.branch = "b", .base_branch = "main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path() / "home");
    ASSERT_TRUE(store.set("w", c.facts));
    Transcripts agent{store, home};
    const fs::path dir = agent.project_dir("w");
    const bool fixed = !c.facts.claude_session_id.empty();
    write_file(dir / "X.jsonl", "{\"type\":\"user\"}\n");
    note_conversation(home, kPid, note_of(kPid, "X"));
    auto now = agent.current("w", kPid);
    EXPECT_EQ(now.path, (dir / "X.jsonl").string());
    EXPECT_EQ(now.id_base, 0);

    // Cleared: the process says Y before, and after, its transcript exists;
    // the old transcript is touched at the same moment.
    note_conversation(home, kPid, note_of(kPid, "Y"));
    EXPECT_EQ(agent.current("w", kPid).path, (dir / "X.jsonl").string());
    write_file(dir / "Y.jsonl", "{\"type\":\"user\"}\n{\"type\":\"user\"}\n");
    set_mtime(dir / "X.jsonl", 2000);
    set_mtime(dir / "Y.jsonl", 2000);
    now = agent.current("w", kPid);
    EXPECT_EQ(now.path, (dir / "Y.jsonl").string());
    EXPECT_EQ(now.id_base, kStride);
    auto facts = store.get("w");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->conversations, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(facts->claude_session_id, fixed ? "Y" : "");
    if (fixed) {
      TurnCounter counter;
      EXPECT_EQ(agent.user_turns("w", counter), 2) << "delivery counts the new conversation";
    }

    // The session ended, and the agent was restarted: still the new one.
    fs::remove(fs::path(home) / ".claude" / "sessions" / (std::to_string(kPid) + ".json"));
    EXPECT_EQ(agent.current("w", kPid).id_base, kStride);
    Transcripts restarted{store, home};
    now = restarted.current("w");
    EXPECT_EQ(now.path, (dir / "Y.jsonl").string());
    EXPECT_EQ(now.id_base, kStride);

    // Notes that name no conversation of ours, or another process, change nothing.
    for (const std::string& note : {note_of(kPid, "../X"), note_of(kPid + 1, "X"), std::string("{")}) {
      note_conversation(home, kPid, note);
      EXPECT_EQ(restarted.current("w", kPid).path, (dir / "Y.jsonl").string()) << note;
    }
    // A move back to an earlier conversation (a resume of it) counts on.
    note_conversation(home, kPid, note_of(kPid, "X"));
    now = restarted.current("w", kPid);
    EXPECT_EQ(now.path, (dir / "X.jsonl").string());
    EXPECT_EQ(now.id_base, 2 * kStride);
  }
}

TEST_F(TranscriptLocationTest, UnknownHomeGivesNoLogButCountsUnderTheDataRoot) {
  Transcripts homeless{store, ""};
  const fs::path dir = claude_project_dir(root, store.worktree_path("w"));
  write_file(dir / "a.jsonl", "{\"type\":\"user\"}\n");
  EXPECT_EQ(homeless.project_dir("w"), dir.string());
  EXPECT_EQ(user_turns(homeless, "w"), 1);
  EXPECT_EQ(homeless.current("w").path, "");
}

TEST_F(TranscriptLocationTest, WorkingFolderThroughALinkUsesTheTargetsProject) {
  fs::create_symlink(folder, tmp.path() / "link");
  ASSERT_TRUE(store.set(
      "w", WorkspaceFacts{.repo_path = (tmp.path() / "link").string(), .in_place = true}));
  write_file(project() / "s.jsonl", "{\"type\":\"user\"}\n");
  EXPECT_EQ(transcripts.project_dir("w"), project().string());
  EXPECT_EQ(transcripts.current("w").path, (project() / "s.jsonl").string());
}

}  // namespace
}  // namespace ostrel::workspace
