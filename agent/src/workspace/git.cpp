// The agent's one git runner, and the git questions of the workspace service built on it.
#include "workspace/git.h"

#include "base/strings.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kNoPrompt = "GIT_TERMINAL_PROMPT=0";
// A failing git can print a line per file (a full disk during a checkout):
// its message keeps the end, where git says what went wrong.
constexpr size_t kMaxOutputInError = 2048;
constexpr std::string_view kCutMark = "...";

std::string step_of(const std::vector<std::string>& words) {
  return "git " + (words.empty() ? std::string() : words.front());
}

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

base::ProcessResult run_git(const base::ContextPtr& ctx, const std::vector<std::string>& env,
                            const std::string& dir, const std::vector<std::string>& words,
                            bool combine_output, std::string stdin_data) {
  base::Command cmd = git_command(env, dir, words);
  cmd.combine_output = combine_output;
  cmd.stdin_data = std::move(stdin_data);
  return base::run(ctx, cmd);
}

base::Error git_failure(std::string_view step, const base::ProcessResult& r,
                        std::string_view output) {
  // A failed run always carries its error; the fallback only guards misuse.
  base::Error cause = r.error ? *r.error : base::Error("exit status " + std::to_string(r.exit_code));
  return base::wrapf(cause, "{}: {}: {}", step, cause.message(),
                     output_tail(base::trim_ascii_space(output)));
}

std::string output_tail(std::string_view output) {
  if (output.size() <= kMaxOutputInError) return std::string(output);
  size_t from = output.size() - kMaxOutputInError;
  // Never begin inside a UTF-8 sequence.
  while (from < output.size() && (static_cast<unsigned char>(output[from]) & 0xC0) == 0x80) from++;
  return std::string(kCutMark) + std::string(output.substr(from));
}

base::Result<std::string> GitRunner::raw(const base::ContextPtr& ctx, const std::string& dir,
                                         const std::vector<std::string>& words) const {
  auto r = run_git(ctx, env_, dir, words);
  if (r.ok()) return std::move(r.out);
  return std::unexpected(git_failure(step_of(words), r, r.err + r.out));
}

base::Result<std::optional<std::string>> GitRunner::query(
    const base::ContextPtr& ctx, const std::string& dir,
    const std::vector<std::string>& words) const {
  auto r = run_git(ctx, env_, dir, words);
  if (r.ok()) return std::string(base::trim_ascii_space(r.out));
  // An exit status is git's answer; a kill (the context's among them) or a
  // failed start leaves exit_code at -1.
  if (r.exit_code > 0 && !ctx->done()) return std::nullopt;
  return std::unexpected(git_failure(step_of(words), r, r.err + r.out));
}

base::Result<std::string> GitRunner::trimmed(const base::ContextPtr& ctx, const std::string& dir,
                                             const std::vector<std::string>& words) const {
  auto out = raw(ctx, dir, words);
  if (!out) return out;
  return std::string(base::trim_ascii_space(*out));
}

}  // namespace ostrel::workspace
