// The coding-agent stand-in (tests/fake_claude) that the workspace tests run
// as `claude`: its transcripts must land where the agent looks for them, and
// its switches must behave as those tests expect.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/process.h"
#include "tests/support/support.h"
#include "tmux/tmux.h"

namespace ostrel::tmux {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testsupport::poll_until;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::TmuxSocket;
using testsupport::write_file;

constexpr const char* kPromptGlyph = "\xe2\x9d\xaf";  // ❯
constexpr const char* kRule = "\xe2\x94\x80\xe2\x94\x80";  // the input box's top: "──"

std::vector<Json> records(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

// Non-alphanumeric ASCII becomes "-" (enough for the TempDir part of a path).
std::string ascii_slug(const std::string& path) {
  // Works byte by byte, so each byte of a multi-byte UTF-8 character would become its own "-". For
  // example, "/tmp/a b" becomes "-tmp-a-b".
  std::string s = path;
  for (char& c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return s;
}

class FakeClaudeTest : public ::testing::Test {
 protected:
  FakeClaudeTest() {
    fs::create_directories(home());
    fs::create_directories(records_dir());
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path records_dir() const { return tmp_.path() / "rec"; }
  fs::path projects() const { return home() / ".claude" / "projects"; }
  std::vector<std::string> env() const {
    return base::env_with(base::environ_list(),
                          {"HOME=" + home().string(), "PATH=" + testsupport::path_with_fake_claude(),
                           "FAKE_CLAUDE_RECORD_DIR=" + records_dir().string()});
  }

  // Runs the stand-in with `input` on a pipe (no terminal) until it reads EOF.
  base::ProcessResult run_piped(const fs::path& dir, std::vector<std::string> args,
                                const std::string& input) {
    base::Command cmd;
    cmd.argv = {testsupport::fake_claude_dir() + "/claude"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = env();
    cmd.dir = dir.string();
    cmd.stdin_data = input;
    return base::run(base::Context::with_timeout(base::Context::background(), std::chrono::seconds(20)), cmd);
  }

  TempDir tmp_;
};

TEST_F(FakeClaudeTest, TypedAndPastedMessagesBecomeTranscriptRecords) {
  TmuxSocket socket;
  Manager manager(Settings{socket.name(), "/dev/null"});
  auto ctx = base::Context::background();
  // The folder name mixes a space, "#" and a non-ASCII character, so the slug rule is checked
  // through a real terminal session.
  fs::path dir = tmp_.path() / "my proj#\xc3\xa9";
  fs::create_directories(dir);
  // A fixed session id makes the transcript's file name known in advance.
  const std::string id = "11111111-2222-4333-8444-555555555555";

  auto st = manager.new_session(ctx, "ws-f", dir.string(),
                                {"claude", "--session-id", id, "--permission-mode", "acceptEdits",
                                 "--append-system-prompt", "be brief"},
                                env());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto pane_shows = [&](const std::string& text) {
    return poll_until([&] {
      auto c = manager.capture_pane(ctx, "ws-f");
      return c && c->find(text) != std::string::npos;
    });
  };
  ASSERT_TRUE(pane_shows(kPromptGlyph));
  // No transcript before the first message: the agent decides --continue on it.
  EXPECT_FALSE(fs::exists(projects()));

  // "é" is one unit of the slug, "#" and " " are one each.
  fs::path file = projects() / (ascii_slug(tmp_.str()) + "-my-proj--") / (id + ".jsonl");
  // `-l` sends "hello" as literal text, so only the separate submit_enter below submits it.
  ASSERT_TRUE(socket.run({"send-keys", "-t", "=ws-f:", "-l", "hello"}));
  ASSERT_TRUE(manager.submit_enter(ctx, "ws-f").has_value());
  // Each submitted message adds two records: the user's message and the echoed assistant reply.
  ASSERT_TRUE(poll_until([&] { return records(file).size() == 2; })) << file;
  ASSERT_TRUE(pane_shows("echo: hello"));

  ASSERT_TRUE(manager.paste(ctx, "ws-f", "line1\nline2").has_value());
  // Absence can't be polled for, so a fixed wait gives a wrong submit time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(records(file).size(), 2u) << "a paste alone must not submit";
  ASSERT_TRUE(manager.submit_enter(ctx, "ws-f").has_value());
  ASSERT_TRUE(poll_until([&] { return records(file).size() == 4; }));
  // A bare Enter sends nothing.
  ASSERT_TRUE(manager.submit_enter(ctx, "ws-f").has_value());
  // This wait lets a wrongly submitted empty message appear before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto rs = records(file);
  ASSERT_EQ(rs.size(), 4u);
  // Records alternate user and assistant, so record i belongs to message i / 2. For example, i = 3
  // is the assistant reply to "line1\nline2".
  const std::string texts[] = {"hello", "line1\nline2"};
  std::set<std::string> uuids;
  for (size_t i = 0; i < rs.size(); i++) {
    const Json& r = rs[i];
    bool user = i % 2 == 0;
    const std::string& text = texts[i / 2];
    EXPECT_EQ(r["type"], user ? "user" : "assistant");
    EXPECT_EQ(r["sessionId"], id);
    EXPECT_EQ(r["cwd"], dir.string());
    // Each record names the one before it as parent, and only the first has a null parent.
    EXPECT_EQ(r["parentUuid"], i == 0 ? Json(nullptr) : rs[i - 1]["uuid"]);
    uuids.insert(r["uuid"].get<std::string>());
    std::string ts = r["timestamp"];
    EXPECT_EQ(ts.size(), 24u) << ts;  // 2026-01-02T03:04:05.678Z
    EXPECT_EQ(ts.back(), 'Z');
    EXPECT_EQ(r["message"]["role"], user ? "user" : "assistant");
    if (user) {
      EXPECT_EQ(r["message"]["content"], text);
    } else {
      EXPECT_EQ(r["message"]["model"], "claude-stand-in");
      EXPECT_EQ(r["message"]["content"][0]["type"], "text");
      EXPECT_EQ(r["message"]["content"][0]["text"], "echo: " + text);
      EXPECT_TRUE(r["message"]["usage"].contains("input_tokens"));
      EXPECT_TRUE(r["message"]["usage"].contains("cache_read_input_tokens"));
    }
  }
  // Four distinct uuids prove that no record reused another's id.
  EXPECT_EQ(uuids.size(), 4u);

  auto argv = Json::parse(read_file(records_dir() / "argv.json"));
  EXPECT_EQ(argv, Json({"claude", "--session-id", id, "--permission-mode", "acceptEdits",
                        "--append-system-prompt", "be brief"}));
  auto env = Json::parse(read_file(records_dir() / "env.json"));
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + home().string()), env.end());
}

TEST_F(FakeClaudeTest, ModeFileSwitchesTrustQuestionAndSilence) {
  TmuxSocket socket;
  Manager manager(Settings{socket.name(), "/dev/null"});
  auto ctx = base::Context::background();
  // trust=1 puts the folder-trust question first, and silent=1 stops transcripts from being
  // written.
  write_file(home() / ".fake-claude-mode", "trust=1\nsilent=1\n");
  auto st = manager.new_session(ctx, "ws-t", tmp_.str(), {"claude", "--session-id", "s1"}, env());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto capture = [&] { return manager.capture_pane(ctx, "ws-t").value_or(""); };

  // As the real one: "No, exit" selected first, the arrows move to "Yes".
  ASSERT_TRUE(poll_until([&] { return capture().find(std::string(kPromptGlyph) + " No, exit") != std::string::npos; }));
  // The input box's rule appears only after the trust question is answered.
  EXPECT_EQ(capture().find(kRule), std::string::npos);  // no input box yet
  ASSERT_TRUE(manager.send_keys(ctx, "ws-t", {"Down"}).has_value());
  ASSERT_TRUE(poll_until([&] {
    return capture().find(std::string(kPromptGlyph) + " Yes, I trust this folder") != std::string::npos;
  }));
  ASSERT_TRUE(manager.submit_enter(ctx, "ws-t").has_value());
  ASSERT_TRUE(poll_until([&] { return capture().find(kRule) != std::string::npos; }));
  EXPECT_EQ(capture().find("trust this folder"), std::string::npos);

  // The TempDir path is plain ASCII, so ascii_slug gives the exact project folder.
  fs::path file = projects() / ascii_slug(tmp_.str()) / "s1.jsonl";
  ASSERT_TRUE(manager.paste(ctx, "ws-t", "quiet").has_value());
  ASSERT_TRUE(manager.submit_enter(ctx, "ws-t").has_value());
  // While silent, a submitted message must leave no transcript even after half a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(file));

  write_file(home() / ".fake-claude-mode", "silent=0\n");
  ASSERT_TRUE(manager.paste(ctx, "ws-t", "loud").has_value());
  ASSERT_TRUE(manager.submit_enter(ctx, "ws-t").has_value());
  ASSERT_TRUE(poll_until([&] { return records(file).size() == 2; }));
  // Record 0 is "loud", so the message sent while silent left no trace.
  EXPECT_EQ(records(file)[0]["message"]["content"], "loud");
}

TEST_F(FakeClaudeTest, ProjectFolderNameFollowsTheSlugRule) {
  struct Case {
    std::string folder;  // under the TempDir
    std::string slug_tail;
  };
  // Each slug tail is appended to the slug of the TempDir path.
  const Case cases[] = {
      {"plain", "-plain"},
      {"a b.c_d", "-a-b-c-d"},
      {"smile\xf0\x9f\x98\x80x", "-smile--x"},  // above U+FFFF: two units
      {"bad\xffx", "-bad-x"},                  // an invalid byte: one unit
  };
  for (const auto& c : cases) {
    fs::path dir = tmp_.path() / c.folder;
    fs::create_directories(dir);
    auto r = run_piped(dir, {"--session-id", "x"}, "hi\r");
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ(records(projects() / (ascii_slug(tmp_.str()) + c.slug_tail) / "x.jsonl").size(), 2u)
        << c.folder;
  }

  // A path of more than 200 units: 200 characters, "-" and the base-36 hash.
  fs::path long_dir = "/tmp/" + std::string(200, 'x');
  // `made` records whether this test created the folder, so it removes only a folder of its own.
  bool made = fs::create_directory(long_dir);
  auto r = run_piped(long_dir, {"--session-id", "x"}, "hi\r");
  if (made) fs::remove(long_dir);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(records(projects() / ("-tmp-" + std::string(195, 'x') + "-c7sxnd") / "x.jsonl").size(), 2u);
}

TEST_F(FakeClaudeTest, ResumeAndContinueAppendToTheRightTranscript) {
  fs::path dir = tmp_.path() / "w";
  fs::create_directories(dir);
  fs::path project = projects() / ascii_slug(dir.string());

  ASSERT_TRUE(run_piped(dir, {"--session-id", "old"}, "one\r").ok());
  ASSERT_TRUE(run_piped(dir, {"--session-id", "new"}, "two\r").ok());
  // Backdating old.jsonl by ten seconds makes new.jsonl clearly the latest written, whatever the
  // file system's timestamp resolution.
  fs::last_write_time(project / "old.jsonl", fs::last_write_time(project / "new.jsonl") - std::chrono::seconds(10));

  // The unknown switch must not stop the run. --continue appends to the latest transcript, so
  // records 2 and 3 land in new.jsonl, chained to record 1.
  ASSERT_TRUE(run_piped(dir, {"--continue", "--permission-mode", "plan", "--unknown"}, "three\r").ok());
  auto fresh = records(project / "new.jsonl");
  ASSERT_EQ(fresh.size(), 4u);
  EXPECT_EQ(fresh[2]["parentUuid"], fresh[1]["uuid"]);
  EXPECT_EQ(fresh[2]["sessionId"], "new");

  // --resume names the transcript, so old.jsonl grows to four records even though it is not the
  // latest.
  ASSERT_TRUE(run_piped(dir, {"--resume", "old"}, "four\r").ok());
  auto old = records(project / "old.jsonl");
  ASSERT_EQ(old.size(), 4u);
  EXPECT_EQ(old[3]["message"]["content"][0]["text"], "echo: four");

  // Neither flag: a conversation of its own.
  ASSERT_TRUE(run_piped(dir, {}, "five\r").ok());
  // The expected three files are old, new and the one made by the run with neither flag.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(project)) files += e.path().extension() == ".jsonl";
  EXPECT_EQ(files, 3u);

  // --version prints its line and exits without needing any input.
  auto v = run_piped(dir, {"--version"}, "");
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(v.out, "2.0.0 (Claude Code stand-in)\n");
}

TEST_F(FakeClaudeTest, PromptDelayHoldsThePromptBack) {
  // With prompt_delay_ms set, the run must take at least that long and still print the prompt on
  // its piped output.
  write_file(home() / ".fake-claude-mode", "prompt_delay_ms=600\n");
  auto start = std::chrono::steady_clock::now();
  auto r = run_piped(tmp_.path(), {}, "");
  EXPECT_TRUE(r.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_NE(r.out.find(kPromptGlyph), std::string::npos);
}

}  // namespace
}  // namespace ostrel::tmux
