// Tests of the coding agent's command words and session environment.
#include "claude/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::claude {
namespace {

using Words = std::vector<std::string>;

// The whole text, written out once here so that any drift in a sentence shows.
const std::string kFullOrientation =
    "You are working inside Lumaris, a Linux desktop app that lets the user run many coding agents "
    "in parallel.\n"
    "Your work should take place in the /w/ws-1 directory (unless otherwise directed), which has "
    "been set up for you to work in.\n"
    "Each workspace has a .context directory (gitignored) where you can save files to "
    "collaborate with other agents.\n"
    "The target branch for this workspace is origin/main. Use this for actions like diffing (git "
    "diff origin/main...) or creating PRs (gh pr create --base main).\n"
    "\nDo not rename the current branch unless the user explicitly tells you to do so.\n"
    "\nBy default, the user will only see the last message that you send before stopping. "
    "Include all essential information in the last message. The intermediate messages will be "
    "collapsed and accessible by the user but not displayed by default.\n"
    "\nSave screenshots under .context/ and embed them inline in the final response using "
    "Markdown image syntax, for example ![Screenshot](</w/ws-1/.context/screenshot.png>).\n"
    "\nIf the user asks you to work on several unrelated tasks, you can suggest they start new "
    "workspaces.\n"
    "Sometimes the user might send you a message they meant to send in a different workspace or "
    "a different chat. If something doesn't make sense in the context of your work, just ask.\n"
    "If the user asks for help with Lumaris, you can point them to the menu of its icon in the "
    "system tray, where \"Check for Updates\u2026\" brings the newest release.";

TEST(Orientation, WithFolderAndBaseBranchIsTheWholeText) {
  EXPECT_EQ(orientation("/w/ws-1", "main"), kFullOrientation);
}

TEST(Orientation, EmptyBaseBranchDropsOnlyTheTargetSentence) {
  std::string expected = kFullOrientation;
  size_t from = expected.find("The target branch");
  size_t to = expected.find("\nDo not rename");
  ASSERT_NE(from, std::string::npos);
  expected.erase(from, to - from);
  std::string text = orientation("/w/ws-1", "");
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find("origin/"), std::string::npos);
}

TEST(Orientation, EmptyFolderSaysWorkspaceAndARelativeScreenshotPath) {
  std::string text = orientation("", "dev");
  EXPECT_NE(text.find("take place in the workspace directory (unless"), std::string::npos);
  EXPECT_NE(text.find("![Screenshot](<.context/screenshot.png>)"), std::string::npos);
  EXPECT_NE(text.find("origin/dev. Use this"), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(Orientation, BranchAndFolderTextIsTakenLiterally) {
  // Braces and percent signs in user-chosen names must not be read as format syntax.
  std::string text = orientation("/w/{x}%s", "feat/{0}");
  EXPECT_NE(text.find("in the /w/{x}%s directory"), std::string::npos);
  EXPECT_NE(text.find("gh pr create --base feat/{0})"), std::string::npos);
}

TEST(Commands, FormsCarryTheirFlagsInOrder) {
  struct Case {
    const char* name;
    Words got;
    Words want;
  };
  const std::string o = "ORIENT";
  const Case cases[] = {
      {"plain",
       command("acceptEdits", o),
       {"claude", "--permission-mode", "acceptEdits", "--append-system-prompt", "ORIENT"}},
      {"continue",
       continue_command("plan", o),
       {"claude", "--continue", "--permission-mode", "plan", "--append-system-prompt", "ORIENT"}},
      {"resume",
       resume_command("X-1", "bypassPermissions", o),
       {"claude", "--resume", "X-1", "--permission-mode", "bypassPermissions",
        "--append-system-prompt", "ORIENT"}},
      {"session id",
       session_command("X-1", "default", o),
       {"claude", "--session-id", "X-1", "--permission-mode", "default", "--append-system-prompt",
        "ORIENT"}},
      {"no orientation", command("plan", ""), {"claude", "--permission-mode", "plan"}},
      {"text with blanks stays one word",
       command("plan", "a b\nc"),
       {"claude", "--permission-mode", "plan", "--append-system-prompt", "a b\nc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SessionEnv, AppendsSwitchesAndTokenOnlyWhenGiven) {
  Words base = {"HOME=/h", "CLAUDE_CODE_OAUTH_TOKEN=inherited"};
  EXPECT_EQ(session_env(base, ""),
            (Words{"HOME=/h", "CLAUDE_CODE_OAUTH_TOKEN=inherited",
                   "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1"}));
  Words with_token = session_env(base, "tok");
  ASSERT_EQ(with_token.size(), 5u);
  EXPECT_EQ(with_token.back(), "CLAUDE_CODE_OAUTH_TOKEN=tok");  // later entry wins
  EXPECT_EQ(base.size(), 2u);                                   // the service's list is not touched
}

}  // namespace
}  // namespace ostrel::claude
