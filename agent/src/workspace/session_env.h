// The session environment: what children of the agent get of its environment.
#pragma once

#include <string>
#include <vector>

namespace ostrel::workspace {

// The environment that coding-agent sessions and git runs get, made once
// from the agent's own, and the values to mask in terminal output.
struct SessionEnvironment {
  std::vector<std::string> env;
  std::vector<std::string> secrets;
};

// Drops entries without "=" and the keys PORT, OSTREL_AGENT_ROOT and
// OSTREL_AGENT_SECRET; keeps the rest in order. Non-empty values of
// ANTHROPIC_API_KEY and CLAUDE_CODE_OAUTH_TOKEN also become secrets.
SessionEnvironment session_environment(const std::vector<std::string>& agent_env);

}  // namespace ostrel::workspace
