// Test helpers of the snapshot package: a workspace service on a private
// tmux server (see workspace/test_sessions.h), the storage stand-in, a
// private $TMPDIR in which staging folders can be seen, and a workspace with
// a real repository. Header only, so that it stays out of the package library.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "snapshot/artifacts.h"
#include "tests/storage/storage_stand_in.h"
#include "tests/support/support.h"
#include "workspace/test_sessions.h"

namespace ostrel::snapshot::testing {

namespace fs = std::filesystem;
using testsupport::git;
using testsupport::read_file;
using testsupport::write_file;

// $TMPDIR moved into a folder of the test's own for its lifetime.
class PrivateTmpdir {
 public:
  PrivateTmpdir() {
    if (const char* old = getenv("TMPDIR")) saved_ = old;
    setenv("TMPDIR", dir_.str().c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (saved_) setenv("TMPDIR", saved_->c_str(), 1); else unsetenv("TMPDIR");
  }
  // The staging folders left in it (the test's own temporary folders made
  // after the move lie there too).
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string name = e.path().filename();
      if (name.starts_with("snapshot-") || name.starts_with("restore-")) out.push_back(name);
    }
    return out;
  }

 private:
  testsupport::TempDir dir_;
  std::optional<std::string> saved_;
};

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage.ok()) << "storage stand-in did not start";
  }

  workspace::Service& svc() { return *env.service; }
  fs::path worktree(const std::string& id) { return fs::path(svc().managed_worktree_path(id)); }

  // A repository with a commit on "main" at the workspace's folder; more
  // files committed when given.
  fs::path make_repo(const std::string& id,
                     const std::vector<std::pair<std::string, std::string>>& committed = {}) {
    fs::path dir = worktree(id);
    testsupport::init_repo(dir);
    for (const auto& [name, text] : committed) {
      write_file(dir / name, text);
      git(dir, {"add", "--", name});
    }
    if (!committed.empty()) git(dir, {"commit", "-q", "-m", "more"});
    return dir;
  }

  // A transcript where the service looks for the workspace's.
  fs::path write_transcript(const std::string& id, const std::string& session,
                            const std::string& text) {
    fs::path dir = svc().claude_conv_dir(id);
    fs::create_directories(dir);
    write_file(dir / (session + ".jsonl"), text);
    return dir / (session + ".jsonl");
  }

  // One upload per artefact under the stand-in's `prefix`.
  std::vector<protocol::ArchiveUpload> uploads(const std::string& prefix) const {
    std::vector<protocol::ArchiveUpload> out;
    for (const Artifact& a : kArtifacts) {
      out.push_back({std::string(a.key), storage.url(prefix + "/" + std::string(a.file))});
    }
    return out;
  }
  std::string stored(const std::string& prefix, const Artifact& a) const {
    return storage.stored(prefix + "/" + std::string(a.file));
  }

  // First made and last gone: no other thread of the test reads the
  // environment while $TMPDIR is set or put back.
  PrivateTmpdir tmpdir;
  workspace::testing::ServiceEnv env{{},
                                     workspace::ReadyTimings{.limit = std::chrono::seconds(5),
                                                             .ready_after = std::chrono::milliseconds(300),
                                                             .enter_interval = std::chrono::seconds(1),
                                                             .poll = std::chrono::milliseconds(50)}};
  testsupport::StorageStandIn storage;
  base::ContextPtr ctx = base::Context::background();
};

}  // namespace ostrel::snapshot::testing
