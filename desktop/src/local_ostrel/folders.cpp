// Folder inspection through git, the status probe, and the folder commands.
#include "local_ostrel/folders.h"

#include <filesystem>

#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "local_ostrel/bridge.h"
#include "local_ostrel/commands.h"
#include "local_ostrel/identity.h"
#include "local_ostrel/session_path.h"

namespace ostrel::local_ostrel {

namespace fs = std::filesystem;

namespace {

// A missing value becomes JSON null, so an absent optional still produces its key.
base::json::Value optional_text(const std::optional<std::string>& v) {
  return v ? base::json::Value(*v) : base::json::Value();
}

}  // namespace

// Keys are set in the order path, name, git, branch, the order the tests expect from dump(). Path
// and name are sanitised to valid UTF-8 because file names may hold any bytes.
base::json::Value LocalFolder::to_json() const {
  base::json::Value v = base::json::Value::object();
  v["path"] = base::utf8_sanitize(path);
  v["name"] = base::utf8_sanitize(name);
  v["git"] = git;
  v["branch"] = optional_text(branch);
  return v;
}

base::json::Value LocalStatus::to_json() const {
  base::json::Value v = base::json::Value::object();
  v["deviceId"] = device_id;
  v["root"] = base::utf8_sanitize(root);
  v["agentBundled"] = agent_bundled;
  v["git"] = optional_text(git);
  v["tmux"] = optional_text(tmux);
  v["claude"] = optional_text(claude);
  return v;
}

// The arguments follow "-C folder", so git runs as if started in `folder`. Only PATH is replaced
// by the session PATH, the rest of the environment is kept, and GIT_TERMINAL_PROMPT=0 stops git
// from asking for credentials on a terminal.
std::optional<std::string> git_output(const std::string& folder, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv = {"git", "-C", folder};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = base::env_with(base::environ_list(),
                           {"PATH=" + session_path(), "GIT_TERMINAL_PROMPT=0"});
  auto result = base::run(base::Context::background(), cmd);
  if (!result.ok()) return std::nullopt;
  // Sanitising then trimming drops the newline git prints at the end, so "main\n" becomes "main".
  return std::string(base::trim_space(base::utf8_sanitize(result.out)));
}

// Walks the '/'-separated pieces, skips empty ones and ".", and keeps the last. "/a/b//" gives "",
// "a", "b", "", "" and so "b"; "/" gives only an empty piece and comes back whole; "/a/.." ends on
// ".." and is also returned whole.
std::string last_component(const std::string& path) {
  std::string_view rest = path;
  std::string_view last;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    last = piece;
  }
  if (last.empty() || last == "..") return path;
  return std::string(last);
}

std::expected<LocalFolder, std::string> inspect_folder(const std::string& path) {
  std::error_code ec;
  // A regular file and a missing path both count as missing; passing the error_code keeps
  // is_directory from throwing.
  if (!fs::is_directory(path, ec)) return std::unexpected(std::string(kFolderMissing));
  LocalFolder folder;
  auto top = git_output(path, {"rev-parse", "--show-toplevel"});
  // A repository counts as git only when HEAD names a commit; a freshly initialised repository
  // fails this check and is reported as the plain folder given.
  if (top && git_output(*top, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"})) {
    auto branch = git_output(*top, {"rev-parse", "--abbrev-ref", "HEAD"});
    folder.path = *top;
    folder.git = true;
    // --abbrev-ref prints "HEAD" on a detached head, so such a folder is git but has no branch.
    if (branch && !branch->empty() && *branch != "HEAD") folder.branch = *branch;
  } else {
    folder.path = path;
  }
  folder.name = last_component(folder.path);
  return folder;
}

// An error from the picker is passed on, no answer (a cancel) gives JSON null, and a named folder
// is inspected and returned.
lib::CommandResult local_pick_folder(LocalOstrel& state, FolderPicker& picker) {
  auto answer = picker.pick_folder(kPickerTitle);
  if (!answer) return std::unexpected(answer.error());
  if (!*answer) return base::json::Value();
  auto folder = inspect_folder(**answer);
  if (!folder) return std::unexpected(folder.error());
  // The folder the answer names is the one that joins, so a subfolder of a
  // repository makes its top folder chosen.
  if (auto canonical = canonical_folder(folder->path)) state.add_chosen_folder(*canonical);
  // When canonical_folder yields nothing the folder is still returned, but it is not added to the
  // chosen set.
  return folder->to_json();
}

lib::CommandResult local_check_folder(LocalOstrel& state, const std::string& path) {
  // The chosen check comes first, so a folder that was never picked is refused before git runs on
  // it.
  if (auto refused = check_chosen(state, path)) return std::unexpected(*refused);
  auto folder = inspect_folder(path);
  if (!folder) return std::unexpected(folder.error());
  return folder->to_json();
}

// Device id and root errors are returned unchanged; a tool that which() cannot find just becomes
// null.
lib::CommandResult local_status(LocalOstrel& /*state: the status needs none of it*/) {
  auto device = device_id();
  if (!device) return std::unexpected(device.error());
  auto root = root_dir();
  if (!root) return std::unexpected(root.error());
  LocalStatus status;
  status.device_id = *device;
  status.root = *root;
  status.agent_bundled = agent_binary().has_value();
  status.git = which("git");
  status.tmux = which("tmux");
  status.claude = which("claude");
  return status.to_json();
}

}  // namespace ostrel::local_ostrel
