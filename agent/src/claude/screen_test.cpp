// Screens as the real `claude` draws them, read for their state.
#include "claude/screen.h"

#include <gtest/gtest.h>

namespace ostrel::claude {
namespace {

using State = Screen::State;

constexpr auto kTrust = R"(
────────────────────────────────────────────────────────────
 Accessing workspace:

 /tmp/work/proj

 Quick safety check: Is this a project you created or one you trust? (Like your own code, a well-known open source
 project, or work from your team). If not, take a moment to review what's in this folder first.

 ❯ No, exit
   Yes, I trust this folder

 enter to confirm · esc to cancel
)";

constexpr auto kApiKey = R"(
────────────────────────────────────────────────────────────
  Detected a custom API key in your environment

  ANTHROPIC_API_KEY: sk-ant-...0123456789abcdef

  Do you want to use this API key?

    Yes
  ❯ No (recommended)

  enter to confirm · esc to cancel
)";

constexpr auto kPermission = R"(❯ do it
  Running curl -s http://127.0.0.1:1/ > made.txt
────────────────────────────────────────────────────────────
 Bash command
 Run shell command
╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌
 curl -s http://127.0.0.1:1/ > made.txt
╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌
 Do you want to proceed?
 ❯ 1. Yes
   2. Yes, and don't ask again for: curl *
   3. Yes, and switch to auto mode · auto mode handles these prompts for you
   4. No
 tab to amend · esc to cancel
)";

// Earlier messages echoed above the input box carry the mark too.
constexpr auto kPrompt = R"( ▐▛███▛█   Claude Code v2.1.349
❯ hello there
● Reply to you.
✻ Crunched for 0s · done 1:46 PM

                                                      ◐ medium · /effort
────────────────────────────────────────────────────────────
❯ 
────────────────────────────────────────────────────────────
  ⏵⏵ accept edits on (shift+tab to cycle)
)";

constexpr auto kQueued = R"(❯ note C
  ⎿  Queued · ctrl+x ctrl+s to send now
✶ Pondering… (4s · ↓ 5 tokens)
────────────────────────────────────────────────────────────
❯ Press up to edit queued messages
────────────────────────────────────────────────────────────
)";

// A shell command being typed: the box starts with "!", not the mark.
constexpr auto kShellInput = R"(❯ hello there
● Reply to you.
────────────────────────────────────────────────────────────
! touch x
────────────────────────────────────────────────────────────
)";

constexpr auto kStarting = R"( ▐▛███▛█   Claude Code v2.1.349
▝▜██████▀  Opus 5.5 · API Usage Billing
)";

TEST(ScreenTest, StatesQuestionsAndOptions) {
  struct Case {
    const char* name;
    const char* pane;
    State state;
    std::string question;
    bool trust;
    int selected, yes;
  };
  const Case cases[] = {
      {"trust question", kTrust, State::kQuestion, "Accessing workspace:", true, 0, 1},
      {"API-key question", kApiKey, State::kQuestion, "Detected a custom API key in your environment",
       false, 1, 0},
      {"tool permission", kPermission, State::kQuestion, "Bash command", false, 0, 0},
      {"input prompt below echoed messages", kPrompt, State::kPrompt, "", false, -1, -1},
      {"queued message placeholder", kQueued, State::kPrompt, "", false, -1, -1},
      {"nothing drawn yet", kStarting, State::kOther, "", false, -1, -1},
      {"shell command being typed", kShellInput, State::kOther, "", false, -1, -1},
      {"empty", "", State::kOther, "", false, -1, -1},
      // A question without a box: its first line starts the screen.
      {"older trust question", "Do you trust the files in this folder?\n\n ❯ 1. Yes, proceed\n   2. No, exit\n",
       State::kQuestion, "Do you trust the files in this folder?", true, 0, 0},
  };
  for (const Case& c : cases) {
    Screen s = read_screen(c.pane);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.question, c.question) << c.name;
    EXPECT_EQ(s.trust, c.trust) << c.name;
    EXPECT_EQ(s.selected, c.selected) << c.name;
    EXPECT_EQ(s.yes, c.yes) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::claude
