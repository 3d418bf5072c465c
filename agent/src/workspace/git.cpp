// The agent's one git runner, and the git questions of the workspace service built on it.
#include "workspace/git.h"

#include <charconv>

#include "base/strings.h"

namespace ostrel::workspace {

namespace {

constexpr std::string_view kNoPrompt = "GIT_TERMINAL_PROMPT=0";
// What the agent runs is its own business, not the repository's: no hook
// (post-index-change, post-checkout, reference-transaction...) and no
// file-system monitor starts, and status refreshes no index as it reads it.
// Given through the environment, after any the user's environment already
// holds, so that the words of the command line stay git's own.
constexpr std::string_view kNoOptionalLocks = "GIT_OPTIONAL_LOCKS=0";
constexpr GitSetting kAgentConfig[] = {
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
};
constexpr std::string_view kConfigCount = "GIT_CONFIG_COUNT=";
// A failing git can print a line per file (a full disk during a checkout):
// its message keeps the end, where git says what went wrong.
constexpr size_t kMaxOutputInError = 2048;
constexpr std::string_view kCutMark = "...";

std::string step_of(const std::vector<std::string>& words) {
  return "git " + (words.empty() ? std::string() : words.front());
}

}  // namespace

std::vector<std::string> with_git_config(const std::vector<std::string>& env,
                                         std::span<const GitSetting> settings) {
  size_t count = 0;
  for (const std::string& e : env) {
    if (!e.starts_with(kConfigCount)) continue;
    std::string_view digits = std::string_view(e).substr(kConfigCount.size());
    size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    count = ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
  }
  std::vector<std::string> extra;
  for (const auto& [key, value] : settings) {
    extra.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", count, key));
    extra.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", count, value));
    count++;
  }
  extra.push_back(fmt::format("{}{}", kConfigCount, count));
  return base::env_with(env, extra);
}

base::Command git_command(const std::vector<std::string>& env, const std::string& dir,
                          const std::vector<std::string>& words) {
  base::Command cmd;
  cmd.argv = {"git", "-C", dir};
  cmd.argv.insert(cmd.argv.end(), words.begin(), words.end());
  cmd.env = base::env_with(with_git_config(env, kAgentConfig),
                           {std::string(kNoPrompt), std::string(kNoOptionalLocks)});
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
