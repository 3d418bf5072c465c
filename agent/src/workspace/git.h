// The agent's one git runner: how every git run starts and how its failure reads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace ostrel::workspace {

// `git -C dir words...` as the agent runs git: the session environment `env`
// (never the agent's own, since helpers a repository configures run with it)
// plus GIT_TERMINAL_PROMPT=0, GIT_OPTIONAL_LOCKS=0 and, as configuration of
// the command's own level, no hooks (core.hooksPath=/dev/null) and no
// file-system monitor; empty standard input, and a process group of its own
// so that a cut-off also ends the helpers git started.
struct GitSetting {
  std::string_view key;
  std::string_view value;
};
// `env` with `settings` as git configuration of the command's level
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n, GIT_CONFIG_VALUE_n), numbered after
// any such entries `env` already holds so that those stay and these win.
std::vector<std::string> with_git_config(const std::vector<std::string>& env,
                                         std::span<const GitSetting> settings);

base::Command git_command(const std::vector<std::string>& env, const std::string& dir,
                          const std::vector<std::string>& words);

// Runs git_command(env, dir, words) bound to ctx, killed when ctx ends.
// `combine_output` puts standard error into `out`; `stdin_data` is git's
// standard input.
base::ProcessResult run_git(const base::ContextPtr& ctx, const std::vector<std::string>& env,
                            const std::string& dir, const std::vector<std::string>& words,
                            bool combine_output = false, std::string stdin_data = {});

// The error of a failed run: "STEP: RUN ERROR: OUTPUT" (output trimmed, and
// cut to its last 2 KiB by output_tail), wrapping the run's own error -- exit status, kill, failed start or the
// context's end -- so that it stays the cause.
base::Error git_failure(std::string_view step, const base::ProcessResult& r,
                        std::string_view output);

// `output` when it holds at most 2 KiB; else "..." and its last 2 KiB at most,
// begun on a whole UTF-8 character.
std::string output_tail(std::string_view output);

// Runs git for the workspace service with the session environment: every git
// question of creation, removal and the change list goes through one runner.
// Constant after construction; safe from any thread.
class GitRunner {
 public:
  explicit GitRunner(std::vector<std::string> env) : env_(std::move(env)) {}

  const std::vector<std::string>& env() const { return env_; }

  // `git -C dir words...` bound to ctx. Gives standard output as written;
  // fails with "git WORD: run error: stderr+stdout (trimmed)".
  base::Result<std::string> raw(const base::ContextPtr& ctx, const std::string& dir,
                                const std::vector<std::string>& words) const;
  // raw() with the output trimmed of white space at both ends.
  base::Result<std::string> trimmed(const base::ContextPtr& ctx, const std::string& dir,
                                    const std::vector<std::string>& words) const;
  // A question to git: the trimmed output, or nullopt when git ran and
  // answered with a failing exit status ("not a repository", "no such
  // commit"). Only a run that did not complete is an error (as trimmed()
  // words it): git could not be started, was killed, or the context ended.
  base::Result<std::optional<std::string>> query(const base::ContextPtr& ctx,
                                                 const std::string& dir,
                                                 const std::vector<std::string>& words) const;

 private:
  const std::vector<std::string> env_;
};

}  // namespace ostrel::workspace
