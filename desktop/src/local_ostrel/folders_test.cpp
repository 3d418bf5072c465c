// Folder inspection through real git, the folder commands with a scripted
// picker, and the status probe.
#include "local_ostrel/folders.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "local_ostrel/commands.h"
#include "local_ostrel/identity.h"
#include "local_ostrel/session_path.h"
#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testing::FakeAgentRoot;
using testing::ScopedEnv;

// Answers the picker with the answers it was given, in order, and keeps the
// titles it was shown with.
class ScriptedPicker : public FolderPicker {
 public:
  using Answer = std::expected<std::optional<std::string>, std::string>;
  // The deque must hold at least as many answers as there will be calls, since front() on an empty
  // deque is undefined.
  explicit ScriptedPicker(std::deque<Answer> answers) : answers_(std::move(answers)) {}
  // The title is recorded before answering, so titles gets one entry per call, error answers
  // included.
  Answer pick_folder(const std::string& title) override {
    titles.push_back(title);
    Answer a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::vector<std::string> titles;

 private:
  std::deque<Answer> answers_;
};

// Builds the expected JSON through LocalFolder::to_json, so the expectations share the key order
// and the sanitising of the code under test.
Value folder_json(const std::string& path, const std::string& name, bool git,
                  std::optional<std::string> branch) {
  return LocalFolder{path, name, git, branch}.to_json();
}

// A trailing "/", "//" or "/." is ignored; "/", "/a/..", "." and "" have no usable last piece and
// come back whole; a space inside a name is kept.
TEST(LastComponentTest, FinalNameOrTheWholePath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b", "b"}, {"/a/b/", "b"}, {"/a/b/.", "b"}, {"/a/b//", "b"}, {"b", "b"},
      {"/", "/"},    {"/a/..", "/a/.."}, {".", "."},  {"", ""},        {"/a/b c", "b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_component(c.path), c.want) << c.path;
}

TEST(LocalFolderTest, KeysInOrder) {
  EXPECT_EQ(folder_json("/r/x", "x", true, "main").dump(),
            R"({"path":"/r/x","name":"x","git":true,"branch":"main"})");
  // The invalid byte 0xff in path and name is expected to come out as the UTF-8 replacement
  // character, and a missing branch as null.
  EXPECT_EQ(folder_json("/r/\xff", "\xff", false, std::nullopt).dump(),
            "{\"path\":\"/r/\xef\xbf\xbd\",\"name\":\"\xef\xbf\xbd\",\"git\":false,\"branch\":null}");
}

// Each test gets a fresh temporary folder holding a committed repository whose name has a space,
// with nested subfolders, a repository with no commit, a plain folder and a regular file.
class FoldersTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  fs::path repo = tmp.path() / "my repo";
  fs::path empty_repo = tmp.path() / "fresh";
  fs::path plain = tmp.path() / "plain";
  void SetUp() override {
    testsupport::init_repo(repo);
    fs::create_directories(repo / "sub" / "deeper");
    fs::create_directories(empty_repo);
    testsupport::git(empty_repo, {"init", "-q"});
    fs::create_directories(plain);
    testsupport::write_file(tmp.path() / "file", "");
  }
};

// A clone with a detached head is added here to cover a git folder that has no branch.
TEST_F(FoldersTest, InspectFolder) {
  fs::path detached = tmp.path() / "detached";
  testsupport::git(tmp.path(), {"clone", "-q", repo.string(), detached.string()});
  testsupport::git(detached, {"checkout", "-q", "--detach"});
  struct Case {
    std::string path;
    std::expected<Value, std::string> want;
  } cases[] = {
      {(repo / "sub" / "deeper").string(), folder_json(repo.string(), "my repo", true, "main")},
      {repo.string() + "/", folder_json(repo.string(), "my repo", true, "main")},
      {empty_repo.string(), folder_json(empty_repo.string(), "fresh", false, std::nullopt)},
      {plain.string() + "/.", folder_json(plain.string() + "/.", "plain", false, std::nullopt)},
      {detached.string(), folder_json(detached.string(), "detached", true, std::nullopt)},
      {(tmp.path() / "file").string(), std::unexpected(std::string("folder-missing"))},
      {(tmp.path() / "none").string(), std::unexpected(std::string("folder-missing"))},
  };
  // Each result becomes JSON or its error text, so one comparison covers both outcomes: a deep
  // subfolder and a trailing slash map to the top folder, the fresh repository and "plain/." stay
  // as given, and the file and the missing path are folder-missing.
  for (const auto& c : cases) {
    auto got = inspect_folder(c.path);
    std::expected<Value, std::string> as_json =
        got ? std::expected<Value, std::string>(got->to_json()) : std::unexpected(got.error());
    EXPECT_EQ(as_json, c.want) << c.path;
  }
  // The root has no last component, so its name is the whole "/".
  auto root = inspect_folder("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "/");
}

// The trailing newline is trimmed; a folder outside any repository and an unknown git command both
// give nullopt.
TEST_F(FoldersTest, GitOutputTrimsAndDropsFailures) {
  EXPECT_EQ(git_output(repo.string(), {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  EXPECT_EQ(git_output(plain.string(), {"rev-parse", "--show-toplevel"}), std::nullopt);
  EXPECT_EQ(git_output(repo.string(), {"no-such-command"}), std::nullopt);
}

// The five answers are used in order: a subfolder of the repository, a cancel, a dialog error, a
// regular file, and a symlink to the plain folder.
TEST_F(FoldersTest, PickingChoosesTheFolderTheAnswerNames) {
  FakeAgentRoot fake(tmp.path() / "agent root");
  LocalOstrel state;
  fs::create_symlink(plain, tmp.path() / "plain-link");
  ScriptedPicker picker({
      std::optional<std::string>((repo / "sub").string()),
      std::optional<std::string>(std::nullopt),
      std::unexpected(std::string("dialog closed without an answer")),
      std::optional<std::string>((tmp.path() / "file").string()),
      std::optional<std::string>((tmp.path() / "plain-link").string()),
  });

  // Picking the subfolder adds the repository's top folder to the chosen set, not the subfolder
  // itself.
  EXPECT_EQ(local_pick_folder(state, picker), folder_json(repo.string(), "my repo", true, "main"));
  EXPECT_TRUE(state.is_chosen_folder(repo.string()));
  EXPECT_FALSE(state.is_chosen_folder((repo / "sub").string()));

  EXPECT_EQ(local_pick_folder(state, picker), Value());  // cancelled
  EXPECT_EQ(local_pick_folder(state, picker), std::unexpected(std::string("dialog closed without an answer")));
  EXPECT_EQ(local_pick_folder(state, picker), std::unexpected(std::string("folder-missing")));
  // The symlink's target, not the link, is what becomes chosen.
  EXPECT_TRUE(local_pick_folder(state, picker));
  EXPECT_TRUE(state.is_chosen_folder(plain.string()));  // canonical
  EXPECT_EQ(picker.titles, std::vector<std::string>(5, "Choose a folder to work in"));
  // FakeAgentRoot sets the environment but never makes its folder, so the folder's absence shows
  // that no agent was started.
  EXPECT_FALSE(fs::exists(fake.path()));  // no agent for picking

  // Checking: a picked folder needs no agent; checking adds nothing.
  EXPECT_EQ(local_check_folder(state, repo.string()), folder_json(repo.string(), "my repo", true, "main"));
  EXPECT_EQ(local_check_folder(state, (tmp.path() / "none").string()),
            std::unexpected(std::string("folder-missing")));
  EXPECT_FALSE(fs::exists(fake.path()));
  // A subfolder of a chosen repository is still refused, and a refused check adds nothing to the
  // chosen set.
  EXPECT_EQ(local_check_folder(state, (repo / "sub").string()), std::unexpected(std::string("folder-not-chosen")));
  EXPECT_FALSE(state.is_chosen_folder((repo / "sub").string()));
  // Only the refused check started the agent, and only once.
  EXPECT_EQ(fake.starts().size(), 1u);  // asked for the listing
}

TEST_F(FoldersTest, StatusOfTheMachine) {
  ScopedEnv root("LUMARIS_ROOT", (tmp.path() / "not made").string());
  // The binary variable names a file that does not exist, yet agentBundled is expected to be true;
  // only unsetting the variable below makes it false.
  ScopedEnv bin("LUMARIS_AGENT_BINARY", (tmp.path() / "missing-agent").string());
  LocalOstrel state;
  auto status = local_status(state);
  ASSERT_TRUE(status) << status.error();
  Value want = LocalStatus{device_id().value(), (tmp.path() / "not made").string(), true,
                           which("git"), which("tmux"), testsupport::fake_claude_dir() + "/claude"}
                   .to_json();
  EXPECT_EQ(*status, want);
  EXPECT_TRUE((*status)["git"].is_string());
  // The dump must begin with the deviceId key, checked as raw text.
  EXPECT_EQ(status->dump().substr(0, 13), R"({"deviceId":")");
  std::vector<std::string> keys;
  for (auto it = status->begin(); it != status->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "root", "agentBundled", "git", "tmux", "claude"}));
  // Reading the status must not create the root folder.
  EXPECT_FALSE(fs::exists(tmp.path() / "not made"));  // not created, agent not started

  ScopedEnv no_binary("LUMARIS_AGENT_BINARY", std::nullopt);
  EXPECT_EQ((*local_status(state))["agentBundled"], false);
  ScopedEnv no_root("LUMARIS_ROOT", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  // With both the root variable and HOME unset, the status fails with "no-home".
  EXPECT_EQ(local_status(state), std::unexpected(std::string("no-home")));
}

}  // namespace
}  // namespace ostrel::local_ostrel
