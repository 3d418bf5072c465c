// Shared pieces of this module's tests: the process-wide test setting (a
// private home, configuration folder and login shell for the whole binary),
// scoped environment changes and the agent stand-in's data root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel::local_ostrel::testing {

// The private folders that every test of this binary runs under. The
// session PATH of the binary is the stand-in login shell's: the coding-agent
// stand-in's folder, then the PATH the tests started with.
const std::filesystem::path& test_home();
const std::filesystem::path& test_config_home();

std::string fake_agent_path();       // tests/fake_agent/ostrel-agent
std::string fake_login_shell_path(); // tests/fake_login_shell/login_shell

// Sets (or with nullopt unsets) an environment variable until destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A data root for the agent stand-in: LUMARIS_ROOT and LUMARIS_AGENT_BINARY
// point at it and the stand-in while this lives.
class FakeAgentRoot {
 public:
  explicit FakeAgentRoot(const std::filesystem::path& root);
  const std::filesystem::path& path() const { return root_; }
  void script(const base::json::Value& script) const;
  // Process ids of the starts so far, in order.
  std::vector<int> starts() const;
  // The environment of start `pid`, entries in the order it received them.
  std::vector<std::string> env(int pid) const;
  std::string signals(int pid) const;
  base::json::Value fds(int pid) const;
  std::vector<base::json::Value> requests() const;

 private:
  std::filesystem::path root_;
  ScopedEnv root_env_;
  ScopedEnv binary_env_;
};

}  // namespace ostrel::local_ostrel::testing
