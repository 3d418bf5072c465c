// The session environment: the agent's own keys dropped, the secrets to mask collected.
#include "workspace/session_env.h"

#include <array>
#include <string_view>

namespace ostrel::workspace {

namespace {

// Never handed to a session: the agent's own address and credentials.
constexpr std::array<std::string_view, 3> kDroppedKeys = {"PORT", "OSTREL_AGENT_ROOT",
                                                          "OSTREL_AGENT_SECRET"};
// Kept in the environment, but masked wherever terminal output is shown.
constexpr std::array<std::string_view, 2> kSecretKeys = {"ANTHROPIC_API_KEY",
                                                         "CLAUDE_CODE_OAUTH_TOKEN"};

}  // namespace

SessionEnvironment session_environment(const std::vector<std::string>& agent_env) {
  SessionEnvironment out;
  for (const std::string& entry : agent_env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(entry.data(), eq);
    std::string_view value = std::string_view(entry).substr(eq + 1);
    bool dropped = false;
    for (std::string_view k : kDroppedKeys) dropped = dropped || key == k;
    if (dropped) continue;
    out.env.push_back(entry);
    for (std::string_view k : kSecretKeys) {
      if (key == k && !value.empty()) out.secrets.emplace_back(value);
    }
  }
  return out;
}

}  // namespace ostrel::workspace
