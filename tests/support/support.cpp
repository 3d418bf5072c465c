// Temporary folders, private tmux servers, bounded polls and binary paths for tests.
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"

namespace testsupport {

namespace fs = std::filesystem;

// mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer; an
// unset or empty TMPDIR falls back to /tmp, and canonical() resolves symlinks in the base such as
// a linked /tmp.
TempDir::TempDir() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumaris-test-XXXXXX";
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(made);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if the folder is already gone.
  fs::remove_all(path_, ec);
}

TmuxSocket::TmuxSocket() {
  static std::atomic<int> counter{0};
  // The pid separates concurrent test processes and the atomic counter separates sockets made in
  // one process, even across threads.
  name_ = "test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

TmuxSocket::~TmuxSocket() {
  run({"kill-server"});
  // tmux leaves its socket file behind after kill-server.
  const char* tmp = getenv("TMUX_TMPDIR");
  std::error_code ec;
  fs::remove(fs::path(tmp && *tmp ? tmp : "/tmp") / ("tmux-" + std::to_string(getuid())) / name_, ec);
}

bool TmuxSocket::run(const std::vector<std::string>& args, std::string* output) const {
  base::Command cmd;
  // Reading /dev/null as configuration keeps the user's tmux settings out of the test.
  cmd.argv = {"tmux", "-L", name_, "-f", "/dev/null"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.combine_output = true;
  auto env = base::environ_list();
  // Any inherited TMUX variable is dropped so that running the tests from inside a tmux session
  // does not pass that session's value to the child.
  std::erase_if(env, [](const std::string& e) { return e.rfind("TMUX=", 0) == 0; });
  cmd.env = env;
  auto r = base::run(base::Context::background(), cmd);
  if (output) *output = r.out;
  return r.ok();
}

bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is checked before the deadline, so it runs at least once even with a zero
    // timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool process_ended(int pid) {
  // Signal 0 only probes the pid; any failure counts as ended.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter sits two characters after the last ')', since the name in parentheses may
  // itself contain ')': for "123 (sh) Z 1", ')' is at 7 and index 9 holds 'Z'.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string fake_claude_dir() { return std::string(LUMARIS_BINARY_DIR) + "/fake-claude-bin"; }
std::string agent_binary() { return std::string(LUMARIS_BINARY_DIR) + "/agent/ostrel-agent"; }
std::string launcher_binary() { return std::string(LUMARIS_BINARY_DIR) + "/agent/ostrel-launch"; }

std::string path_with_fake_claude() {
  const char* p = getenv("PATH");
  return fake_claude_dir() + ":" + (p ? p : "/usr/bin:/bin");
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv = {"git", "-C", dir.string()};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // A fixed identity lets commits succeed without user git config, and GIT_TERMINAL_PROMPT=0 stops
  // git waiting for credentials.
  cmd.env = base::env_with(base::environ_list(),
                           {"GIT_AUTHOR_NAME=Test", "GIT_AUTHOR_EMAIL=test@example.com",
                            "GIT_COMMITTER_NAME=Test", "GIT_COMMITTER_EMAIL=test@example.com",
                            "GIT_TERMINAL_PROMPT=0"});
  auto r = base::run(base::Context::background(), cmd);
  // args must not be empty because args[0] is read here.
  EXPECT_TRUE(r.ok()) << "git " << args[0] << ": " << r.err;
  return r.out;
}

void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  // Naming the branch avoids depending on the init.defaultBranch setting.
  git(dir, {"init", "-q", "-b", "main"});
  write_file(dir / "README.md", "hello\n");
  git(dir, {"add", "README.md"});
  git(dir, {"commit", "-q", "-m", "initial"});
}

}  // namespace testsupport
