// Tests of where the sign-in tool is looked for.
#include "claude_login/tool.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace ostrel::claude_login {
namespace {

namespace fs = std::filesystem;
using testsupport::write_file;

class FindClaudeTest : public testing::Test {
 protected:
  FindClaudeTest() {
    fs::create_directories(root() / "home");
    fs::create_directories(root() / "fixed");
    fs::create_directories(root() / "p1");
    fs::create_directories(root() / "p2");
    search_.home = (root() / "home").string();
    search_.fixed_dirs = {(root() / "fixed").string()};
    search_.path = (root() / "p1").string() + ":" + (root() / "p2").string();
    search_.shell = "/nonexistent/shell";
  }
  fs::path root() const { return dir_.path(); }
  std::string make_file(const fs::path& rel, const std::string& content = "x") {
    fs::create_directories((root() / rel).parent_path());
    write_file(root() / rel, content);
    return (root() / rel).string();
  }
  // A login shell stand-in that prints `answer` for "-lic 'command -v claude'".
  void fake_shell(const std::string& body) {
    search_.shell = make_file("shell.sh", "#!/bin/sh\n" + body + "\n");
    chmod(search_.shell.c_str(), 0755);
  }

  testsupport::TempDir dir_;
  ToolSearch search_;
};

TEST_F(FindClaudeTest, CandidatesInOrder) {
  EXPECT_EQ(find_claude(search_), std::nullopt);
  std::string in_p2 = make_file("p2/claude");
  EXPECT_EQ(find_claude(search_), in_p2);
  std::string in_p1 = make_file("p1/claude");  // not executable: still the answer
  EXPECT_EQ(find_claude(search_), in_p1);
  std::string fixed = make_file("fixed/claude");
  EXPECT_EQ(find_claude(search_), fixed);
  std::string bun = make_file("home/.bun/bin/claude");
  EXPECT_EQ(find_claude(search_), bun);
  std::string local_bin = make_file("home/.local/bin/claude");
  EXPECT_EQ(find_claude(search_), local_bin);
  std::string local = make_file("home/.claude/local/claude");
  EXPECT_EQ(find_claude(search_), local);
}

TEST_F(FindClaudeTest, FoldersAndUnsetHomeDoNotCount) {
  fs::create_directories(root() / "p1/claude");  // a folder of that name
  std::string in_p2 = make_file("p2/claude");
  make_file("home/.local/bin/claude");
  search_.home.reset();
  EXPECT_EQ(find_claude(search_), in_p2);
}

TEST_F(FindClaudeTest, SymlinkIsFollowed) {
  std::string target = make_file("elsewhere/real-claude");
  fs::create_symlink(target, root() / "p1/claude");
  EXPECT_EQ(find_claude(search_), (root() / "p1/claude").string());
  fs::remove(target);  // a dangling link names no file
  EXPECT_EQ(find_claude(search_), std::nullopt);
}

TEST_F(FindClaudeTest, LoginShellAnswer) {
  std::string tool = make_file("shell-only/claude");
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // Arguments as the lookup gives them; surrounding white space trimmed,
      // the exit status ignored.
      {"[ \"$1\" = -lic ] && [ \"$2\" = 'command -v claude' ] && printf '  " + tool + "\\n'; exit 3",
       tool},
      {"echo 'claude: aliased to foo'", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    fake_shell(c.body);
    EXPECT_EQ(find_claude(search_), c.want) << c.body;
  }
}

TEST_F(FindClaudeTest, SlowLoginShellIsCutOff) {
  std::string tool = make_file("shell-only/claude");
  fake_shell("exec sleep 30");
  search_.shell_limit = std::chrono::milliseconds(200);
  EXPECT_EQ(find_claude(search_), std::nullopt);
}

}  // namespace
}  // namespace ostrel::claude_login
