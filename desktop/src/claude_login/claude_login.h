// The sign-in of the coding-agent tool on behalf of the page: the tool's own
// "setup-token" flow runs in a pseudo-terminal; the page gets the sign-in
// address, types the user's code back, and receives the token. No token is
// kept or logged here.
//
// The five command bodies block their worker thread (start up to the start
// limit plus the tool lookup, submit up to the submit limit, poll about the
// poll time) and are safe to call from any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

#include "claude_login/output.h"
#include "claude_login/tool.h"
#include "lib/ipc.h"

namespace ostrel::claude_login {

// The waits of a sign-in. Tests shorten them.
struct LoginLimits {
  std::chrono::milliseconds start_wait{45000};   // for the sign-in address
  std::chrono::milliseconds submit_wait{90000};  // for the token after the code
  std::chrono::milliseconds poll_for{4000};      // how long one poll looks
  std::chrono::milliseconds poll_every{200};     // between the passes of a poll
  std::chrono::milliseconds wait_slice{250};     // longest single wait for output
};

// One running sign-in. The tool ends on its own once its terminal input
// ends; a thread of its own reaps it then. Only the app's end kills it.
struct ClaudeLogin;

// The app's one sign-in slot. Locks, always taken in this order: the session
// lock, a session's output lock, the lock of last_output. Nothing waits for
// the session lock while holding either of the other two.
class ClaudeLoginState {
 public:
  explicit ClaudeLoginState(ToolLookup find_tool = claude_binary, LoginLimits limits = {});
  ~ClaudeLoginState();
  ClaudeLoginState(const ClaudeLoginState&) = delete;
  ClaudeLoginState& operator=(const ClaudeLoginState&) = delete;

  lib::CommandResult start();
  lib::CommandResult poll();
  lib::CommandResult submit(const std::string& code);
  lib::CommandResult cancel();
  lib::CommandResult debug();

  // The app is ending: every tool started is killed and reaped before this
  // returns, waits on them end, and no tool starts after.
  void shutdown();

 private:
  bool ending();
  // Ends the stored session, if any; session_mu_ held.
  void end_session_locked();

  const ToolLookup find_tool_;
  const LoginLimits limits_;

  std::mutex session_mu_;
  std::unique_ptr<ClaudeLogin> session_;  // guarded by session_mu_

  // Every tool started in this run, until the next start drops the reaped
  // ones; taken alone, never with the locks above.
  std::mutex tools_mu_;
  std::vector<std::shared_ptr<base::Child>> tools_;  // guarded by tools_mu_
  bool ending_ = false;                              // guarded by tools_mu_

  std::mutex last_output_mu_;
  std::string last_output_;  // guarded by last_output_mu_; the last poll's raw copy
};

// The command bodies of the command table.
lib::CommandResult connect_claude_start(ClaudeLoginState& state);
lib::CommandResult connect_claude_poll(ClaudeLoginState& state);
lib::CommandResult connect_claude_submit(ClaudeLoginState& state, const std::string& code);
lib::CommandResult connect_claude_cancel(ClaudeLoginState& state);
lib::CommandResult connect_claude_debug(ClaudeLoginState& state);

}  // namespace ostrel::claude_login
