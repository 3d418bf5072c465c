// What the git benchmarks share: timing with medians, git runs that stop the
// benchmark on failure, and a repository of many small files.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"

namespace gitbench {

using Ms = std::chrono::duration<double, std::milli>;

template <class F>
double time_ms(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Thrown rather than exiting, so that the temporary folders and the tmux
// server of the benchmark are still cleaned up on the way out.
[[noreturn]] inline void die(const std::string& what) { throw std::runtime_error(what); }

// Runs a benchmark body, turning a failure into a message and exit status 1.
template <class F>
int guarded_main(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
}

// The environment every git run of the benchmarks gets: ours, with an
// identity for commits and no prompts.
inline std::vector<std::string> git_env() {
  return base::env_with(base::environ_list(),
                        {"GIT_TERMINAL_PROMPT=0", "GIT_AUTHOR_NAME=bench",
                         "GIT_AUTHOR_EMAIL=bench@example.invalid", "GIT_COMMITTER_NAME=bench",
                         "GIT_COMMITTER_EMAIL=bench@example.invalid"});
}

// `git -C dir args...`, the way the workspace code runs it (same runner, an
// explicit environment, empty standard input); exits the benchmark on failure.
inline std::string git(const std::string& dir, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.argv = {"git", "-C", dir};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = git_env();
  cmd.stdin_data = std::string();
  auto r = base::run(base::Context::background(), cmd);
  if (!r.ok()) {
    die(fmt::format("git {}: {}: {}{}", args.empty() ? "" : args.front(), r.error->message(),
                    r.err, r.out));
  }
  return r.out;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + p.string());
}

// `files` small files spread over `folders` folders (two levels deep), one
// commit on branch "main".
inline void make_repo(const std::filesystem::path& dir, int files, int folders) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  git(dir.string(), {"init", "--quiet", "--initial-branch=main"});
  for (int d = 0; d < folders; d++) {
    fs::create_directories(dir / fmt::format("pkg{:02}/mod{:03}", d % 20, d));
  }
  for (int i = 0; i < files; i++) {
    int d = i % folders;
    write_text(dir / fmt::format("pkg{:02}/mod{:03}/file{:05}.txt", d % 20, d, i),
               fmt::format("file {}\nline two of {}\nthe end\n", i, i));
  }
  git(dir.string(), {"add", "-A"});
  git(dir.string(), {"commit", "--quiet", "-m", "many files"});
}

}  // namespace gitbench
