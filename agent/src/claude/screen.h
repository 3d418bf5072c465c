// What the terminal screen of `claude` says about it: whether it waits at its
// input prompt, asks a question (a list of options: the folder-trust
// question, the API-key question, a tool's permission, the bypass-mode
// warning...), or shows neither yet.
//
// `claude` draws "❯" at the start of its input line, before each message it
// echoes in the conversation, and before the selected option of a question.
// The input line sits at the left edge just below the rule ("───") that opens
// the input box; echoed messages sit at the left edge too; a selected option
// is indented and follows the question's text. The lowest mark tells.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::claude {

// The mark that starts the input line and the selected option of a question
// (U+276F).
inline constexpr std::string_view kPromptMark = "\xe2\x9d\xaf";

struct Screen {
  enum class State {
    kOther,     // neither (starting, or a screen this reading does not know)
    kPrompt,    // the input prompt: `claude` takes a message
    kQuestion,  // a question waits for the user's answer
  };
  State state = State::kOther;
  // kQuestion: the question's first line, trimmed.
  std::string question;
  // kQuestion: whether it asks to trust the working folder.
  bool trust = false;
  // kQuestion: the 0-based positions, in the list of options, of the
  // selected option and of the first option that answers yes (-1: none).
  int selected = -1;
  int yes = -1;
};

// Whether the text holds the words of the folder-trust question ("trust this
// folder", "trust the files in this folder"; case as written).
bool mentions_trust(std::string_view text);

// Reads a capture of the pane (lines as tmux prints them).
Screen read_screen(std::string_view pane);

}  // namespace ostrel::claude
