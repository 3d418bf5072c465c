// The service's git runner: every git run of the workspace package starts here.
#include "base/process.h"
#include "workspace/files.h"
#include "workspace/service.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kNoPrompt = "GIT_TERMINAL_PROMPT=0";
constexpr auto kGitFailed = "git {}: {}: {}";

}  // namespace

base::Command git_command(const std::vector<std::string>& env, const std::string& dir,
                          const std::vector<std::string>& words) {
  base::Command cmd;
  cmd.argv = {"git", "-C", dir};
  cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
  cmd.env = base::env_with(env, {std::string(kNoPrompt)});
  cmd.stdin_data = std::string();
  cmd.own_process_group = true;
  return cmd;
}

namespace {

base::Error git_error(const std::vector<std::string>& words, const base::ProcessResult& r) {
  std::string run_error =
      r.error ? r.error->message() : "exit status " + std::to_string(r.exit_code);
  std::string output = r.err + r.out;
  return base::errorf(kGitFailed, words.empty() ? "" : words.front(), run_error,
                      files::trim(output));
}

}  // namespace

base::Result<std::string> Service::git_raw(const base::ContextPtr& ctx, const std::string& dir,
                                           const std::vector<std::string>& words) const {
  auto r = base::run(ctx, git_command(env_, dir, words));
  if (r.ok()) return std::move(r.out);
  return std::unexpected(git_error(words, r));
}

base::Result<std::optional<std::string>> Service::git_query(
    const base::ContextPtr& ctx, const std::string& dir,
    const std::vector<std::string>& words) const {
  auto r = base::run(ctx, git_command(env_, dir, words));
  if (r.ok()) return std::string(files::trim(r.out));
  // An exit status is git's answer; a kill (the context's among them) or a
  // failed start leaves exit_code at -1.
  if (r.exit_code > 0 && !ctx->done()) return std::nullopt;
  return std::unexpected(git_error(words, r));
}

base::Result<std::string> Service::git(const base::ContextPtr& ctx, const std::string& dir,
                                       const std::vector<std::string>& words) const {
  auto out = git_raw(ctx, dir, words);
  if (!out) return out;
  return std::string(files::trim(*out));
}

}  // namespace ostrel::workspace
