// Shared test helpers: temporary folders, a private tmux server per test,
// polling with a deadline, and where the build put the binaries.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at
// destruction. The path is canonical (no symlinks).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A tmux socket name unique to this process and call ("test-<pid>-<n>").
// The destructor runs `tmux -L NAME kill-server`, so sessions never outlive the test.
class TmuxSocket {
 public:
  TmuxSocket();
  ~TmuxSocket();
  const std::string& name() const { return name_; }
  // Runs tmux on this socket with /dev/null as configuration; returns its
  // combined output, or nullopt-like empty text with ok=false on failure.
  bool run(const std::vector<std::string>& args, std::string* output = nullptr) const;

 private:
  std::string name_;
};

// Calls `cond` every 20 ms until it is true or `timeout` passes.
bool poll_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True once `pid` has exited: gone, or a zombie nobody reaps yet (an orphan
// adopted by a process 1 that does not reap, as in some containers).
bool process_ended(int pid);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The folder holding the coding-agent stand-in, named `claude`, to put first on PATH.
std::string fake_claude_dir();
// The built agent binary.
std::string agent_binary();
// The built session launcher, beside the agent.
std::string launcher_binary();
// PATH with the stand-in's folder first.
std::string path_with_fake_claude();

// Runs a command through `git` in `dir` and fails the test on error; returns stdout.
std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args);
// A repository at `dir` with one commit of README.md on branch "main".
void init_repo(const std::filesystem::path& dir);

}  // namespace testsupport
