// The coding agent's command words, orientation text and session environment.
#include "claude/command.h"

#include <fmt/format.h>

namespace ostrel::claude {
namespace {

// Words placed after the program name; build() always appends the permission-mode pair.
constexpr std::string_view kPermissionModeFlag = "--permission-mode";
constexpr std::string_view kContinueFlag = "--continue";
constexpr std::string_view kResumeFlag = "--resume";
constexpr std::string_view kSessionIdFlag = "--session-id";

// Environment entries are whole KEY=VALUE strings, appended after the caller's environment.
constexpr std::string_view kDisableTraffic = "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1";
constexpr std::string_view kDisableAutoupdater = "DISABLE_AUTOUPDATER=1";
// The key carries its "=", so the token is simply concatenated after it.
constexpr std::string_view kOauthTokenKey = "CLAUDE_CODE_OAUTH_TOKEN=";

// The orientation, sentence by sentence, in the order they are joined.
constexpr std::string_view kIntro =
    "You are working inside Lumaris, a Linux desktop app that lets the user run many coding agents "
    "in parallel.\n";
// {} is filled at runtime with the directory, or with kDefaultWorkDir when none is given.
constexpr std::string_view kWorkDir =
    "Your work should take place in the {} directory (unless otherwise directed), which has been "
    "set up for you to work in.\n";
constexpr std::string_view kDefaultWorkDir = "workspace";
constexpr std::string_view kContextDir =
    "Each workspace has a .context directory (gitignored) where you can save files to "
    "collaborate with other agents.\n";
// All three {0} take the same base branch.
constexpr std::string_view kTargetBranch =
    "The target branch for this workspace is origin/{0}. Use this for actions like diffing (git "
    "diff origin/{0}...) or creating PRs (gh pr create --base {0}).\n";
constexpr std::string_view kBranchName =
    "\nDo not rename the current branch unless the user explicitly tells you to do so.\n";
constexpr std::string_view kLastMessage =
    "\nBy default, the user will only see the last message that you send before stopping. "
    "Include all essential information in the last message. The intermediate messages will be "
    "collapsed and accessible by the user but not displayed by default.\n";
constexpr std::string_view kScreenshots =
    "\nSave screenshots under .context/ and embed them inline in the final response using "
    "Markdown image syntax, for example ![Screenshot](<{}>).\n";
// Relative path; orientation() prefixes it with the directory when there is one.
constexpr std::string_view kScreenshotFile = ".context/screenshot.png";
constexpr std::string_view kUnrelatedTasks =
    "\nIf the user asks you to work on several unrelated tasks, you can suggest they start new "
    "workspaces.\n";
constexpr std::string_view kWrongWorkspace =
    "Sometimes the user might send you a message they meant to send in a different workspace or "
    "a different chat. If something doesn't make sense in the context of your work, just ask.\n";
// The last piece has no trailing newline, so the text ends without one.
constexpr std::string_view kFeedback =
    "If the user asks for help with Lumaris, you can point them to the menu of its icon in the "
    "system tray, where \"Check for Updates\u2026\" brings the newest release.";

// Word order: the head words, "--permission-mode", the mode, then the orientation pair if any.
// resume_command("abc", mode, "") gives [kProgram, "--resume", "abc", "--permission-mode", mode].
std::vector<std::string> build(std::initializer_list<std::string_view> head,
                               const PermissionMode& mode, const std::string& orientation) {
  std::vector<std::string> words(head.begin(), head.end());
  words.emplace_back(kPermissionModeFlag);
  words.push_back(mode);
  return with_orientation(std::move(words), orientation);
}

}  // namespace

std::vector<std::string> command(const PermissionMode& mode, const std::string& orientation) {
  return build({kProgram}, mode, orientation);
}

std::vector<std::string> continue_command(const PermissionMode& mode,
                                          const std::string& orientation) {
  return build({kProgram, kContinueFlag}, mode, orientation);
}

std::vector<std::string> resume_command(const std::string& conversation_id,
                                        const PermissionMode& mode,
                                        const std::string& orientation) {
  return build({kProgram, kResumeFlag, conversation_id}, mode, orientation);
}

std::vector<std::string> session_command(const std::string& conversation_id,
                                         const PermissionMode& mode,
                                         const std::string& orientation) {
  return build({kProgram, kSessionIdFlag, conversation_id}, mode, orientation);
}

std::vector<std::string> with_orientation(std::vector<std::string> words,
                                          const std::string& orientation) {
  // An empty orientation adds no flag at all, rather than an empty prompt argument.
  if (orientation.empty()) return words;
  words.emplace_back(kAppendSystemPromptFlag);
  words.push_back(orientation);
  return words;
}

std::vector<std::string> session_env(const std::vector<std::string>& env,
                                     const std::string& token) {
  // The caller's vector is copied; the extra entries go at the end.
  std::vector<std::string> out = env;
  out.emplace_back(kDisableTraffic);
  out.emplace_back(kDisableAutoupdater);
  // With an empty token, no token entry is added.
  if (!token.empty()) out.push_back(std::string(kOauthTokenKey) + token);
  return out;
}

std::string orientation(const std::string& dir, const std::string& base_branch) {
  std::string text(kIntro);
  // An empty dir reads as the default workspace name.
  text += fmt::format(fmt::runtime(kWorkDir), dir.empty() ? std::string(kDefaultWorkDir) : dir);
  text += kContextDir;
  // The target-branch sentence appears only when a base branch is known.
  if (!base_branch.empty()) text += fmt::format(fmt::runtime(kTargetBranch), base_branch);
  text += kBranchName;
  text += kLastMessage;
  // The example path follows dir: "repo" gives repo/.context/screenshot.png, an empty dir gives
  // .context/screenshot.png.
  text += fmt::format(fmt::runtime(kScreenshots), dir.empty()
                                                      ? std::string(kScreenshotFile)
                                                      : dir + "/" + std::string(kScreenshotFile));
  text += kUnrelatedTasks;
  text += kWrongWorkspace;
  text += kFeedback;
  return text;
}

}  // namespace ostrel::claude
