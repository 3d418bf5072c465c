// Tests of the offset-keeping user-turn counter.
#include "workspace/turn_counter.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace ostrel::workspace {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

constexpr char kUser[] = R"({"type":"user","message":{"content":"hi"}})";
constexpr char kAssistant[] = R"({"type":"assistant"})";

void append(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << text;
}

TEST(TurnCounterTest, LineJudgement) {
  struct Case {
    std::string line;
    bool user;
  } cases[] = {
      {kUser, true},
      {"  " + std::string(kUser) + "\r", true},
      {kAssistant, false},
      {R"({"type":"User"})", false},
      {R"({"type":1})", false},
      {R"(["user"])", false},
      {R"({"type":"user")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_user_turn(c.line), c.user) << c.line;
}

// Appends in pieces: a line counts once it is complete, or as the tail when
// it is a whole user turn on its own; a bad line is passed over for good.
TEST(TurnCounterTest, CountsWhatIsAppendedAcrossCalls) {
  TempDir t;
  const fs::path f = t.path() / "a.jsonl";
  TurnCounter c;
  EXPECT_EQ(c.file_turns(f.string()), 0);  // missing
  write_file(f, std::string(kUser) + "\n" + kAssistant + "\n");
  EXPECT_EQ(c.file_turns(f.string()), 1);
  append(f, R"({"type":"us)");
  EXPECT_EQ(c.file_turns(f.string()), 1);  // half a line
  append(f, R"(er"})");
  EXPECT_EQ(c.file_turns(f.string()), 2);  // a whole unterminated turn counts
  append(f, "\nnot json\n");
  EXPECT_EQ(c.file_turns(f.string()), 2);
  append(f, std::string(kUser) + "\n");
  EXPECT_EQ(c.file_turns(f.string()), 3);
  EXPECT_EQ(c.file_turns(f.string()), 3);  // nothing new, nothing counted twice
}

TEST(TurnCounterTest, ShrunkenOrReplacedFileIsReadAgain) {
  TempDir t;
  const fs::path f = t.path() / "a.jsonl";
  TurnCounter c;
  write_file(f, std::string(kUser) + "\n" + kUser + "\n");
  EXPECT_EQ(c.file_turns(f.string()), 2);
  write_file(f, std::string(kUser) + "\n");  // truncated and rewritten
  EXPECT_EQ(c.file_turns(f.string()), 1);
  // Replaced by a longer file under the same name.
  const fs::path other = t.path() / "b.tmp";
  write_file(other, std::string(kAssistant) + "\n" + kAssistant + "\n" + kUser + "\n");
  fs::rename(other, f);
  EXPECT_EQ(c.file_turns(f.string()), 1);
  fs::remove(f);
  EXPECT_EQ(c.file_turns(f.string()), 0);
}

TEST(TurnCounterTest, FolderSumsTranscriptsAndPicksUpNewOnes) {
  TempDir t;
  TurnCounter c;
  EXPECT_EQ(c.folder_turns((t.path() / "missing").string()), 0);
  write_file(t.path() / "a.jsonl", std::string(kUser) + "\n");
  write_file(t.path() / "notes.txt", std::string(kUser) + "\n");
  EXPECT_EQ(c.folder_turns(t.str()), 1);
  write_file(t.path() / "b.jsonl", std::string(kUser) + "\n" + kUser + "\n");
  append(t.path() / "a.jsonl", std::string(kUser) + "\n");
  EXPECT_EQ(c.folder_turns(t.str()), 4);
}

}  // namespace
}  // namespace ostrel::workspace
