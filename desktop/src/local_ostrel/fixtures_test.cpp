// The process-wide test setting and the shared test helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel::testing {

namespace fs = std::filesystem;

namespace {

// Set up before any test runs, so that the once-cells of the process (session
// PATH, device id) are filled from private folders and the stand-in shell.
class World : public ::testing::Environment {
 public:
  // Runs once before the first test. HOME and XDG_CONFIG_HOME both point into one temporary
  // folder, but only HOME is made here, so the config folder appears on first write. The unset
  // variables keep the outer shell's settings out of the process-wide cells and the tests.
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    home_ = dir_->path() / "home";
    config_ = dir_->path() / "config";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    setenv("SHELL", fake_login_shell_path().c_str(), 1);
    setenv("FAKE_SHELL_PATH", testsupport::path_with_fake_claude().c_str(), 1);
    unsetenv("FAKE_SHELL_MODE");
    unsetenv("TMUX");
    unsetenv("LUMARIS_ROOT");
    unsetenv("LUMARIS_AGENT_BINARY");
  }
  // Dropping the TempDir removes the home and config folders after the last test.
  void TearDown() override { dir_.reset(); }

  // Static so that test_home() and test_config_home() can return references without holding the
  // environment object.
  static fs::path home_;
  static fs::path config_;

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};
fs::path World::home_;
fs::path World::config_;

// gtest takes ownership of the environment; registering it during static initialisation makes
// SetUp run before the first test of the binary.
[[maybe_unused]] auto* const world = ::testing::AddGlobalTestEnvironment(new World);

// A file that cannot be opened reads as an empty string, so the helpers below give empty results
// for files the agent never wrote.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on '\n'; a last line without a newline is still kept, and a final newline adds no empty
// element.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

const fs::path& test_home() { return World::home_; }
const fs::path& test_config_home() { return World::config_; }

std::string fake_agent_path() { return std::string(LUMARIS_SOURCE_DIR) + "/tests/fake_agent/ostrel-agent"; }
std::string fake_login_shell_path() {
  return std::string(LUMARIS_SOURCE_DIR) + "/tests/fake_login_shell/login_shell";
}

// The old value is saved before the change so the destructor can put it back; nullopt means
// "unset", both as the value given and as the value saved.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Nested ScopedEnv objects restore correctly only when they are destroyed in reverse order of
// creation, which block scope gives.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// For this object's lifetime the agent root and agent binary variables point at `root` and the
// fake agent; both are restored when it is destroyed.
FakeAgentRoot::FakeAgentRoot(const fs::path& root)
    : root_(root), root_env_("LUMARIS_ROOT", root.string()),
      binary_env_("LUMARIS_AGENT_BINARY", fake_agent_path()) {}

void FakeAgentRoot::script(const base::json::Value& script) const {
  fs::create_directories(root_);
  testsupport::write_file(root_ / "script.json", script.dump());
}

// Each line of the starts file is one process id; std::stoi throws on a line that is not a number.
std::vector<int> FakeAgentRoot::starts() const {
  std::vector<int> out;
  for (const auto& line : lines(read_text(root_ / "starts"))) out.push_back(std::stoi(line));
  return out;
}

std::vector<std::string> FakeAgentRoot::env(int pid) const {
  return lines(read_text(root_ / ("env." + std::to_string(pid))));
}

std::string FakeAgentRoot::signals(int pid) const {
  return read_text(root_ / ("signals." + std::to_string(pid)));
}

base::json::Value FakeAgentRoot::fds(int pid) const {
  return base::json::Value::parse(read_text(root_ / ("fds." + std::to_string(pid))));
}

std::vector<base::json::Value> FakeAgentRoot::requests() const {
  std::vector<base::json::Value> out;
  for (const auto& line : lines(read_text(root_ / "requests.jsonl"))) {
    out.push_back(base::json::Value::parse(line));
  }
  return out;
}

}  // namespace ostrel::local_ostrel::testing
