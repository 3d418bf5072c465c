// The journal: one small record per workspace change that takes more than
// one step (create, restore, destroy), written to disk before the change's
// first step that cannot be taken back and deleted once the change is whole.
// A record names what the change makes, moves or removes and how far it got;
// after a crash it is the only thing a restarted agent goes by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "workspace/facts.h"

namespace ostrel::workspace {

inline constexpr std::string_view kOpCreate = "create";
inline constexpr std::string_view kOpRestore = "restore";
inline constexpr std::string_view kOpDestroy = "destroy";

// A restore's steps: building beside the old worktree, swapping folders and
// the branch, done (the new worktree and its facts are in place).
inline constexpr std::string_view kStepBuild = "build";
inline constexpr std::string_view kStepSwap = "swap";
inline constexpr std::string_view kStepDone = "done";

// One change of one workspace. Paths are absolute. Fields that a kind of
// change does not use stay empty.
struct JournalRecord {
  std::string op;    // kOpCreate, kOpRestore or kOpDestroy
  std::string id;    // the workspace
  std::string step;  // how far it got (a restore's kStep...)
  std::string worktree;  // ROOT/workspaces/ID
  // The repositories that hold (or will hold) the worktree's registration:
  // create and destroy, the owner first; a restore, the mirror.
  std::vector<std::string> repos;
  std::string branch;
  // Create: the branch did not exist before the add, which made it at
  // start_commit.
  bool made_branch = false;
  std::string start_commit;
  // The facts the change writes (create: once the worktree is whole;
  // restore: once it is swapped in), and a restore's facts from before
  // (none: the workspace had none).
  std::optional<WorkspaceFacts> facts;
  std::optional<WorkspaceFacts> old_facts;
  // Restore: the new worktree's folder while it is built; where the old
  // worktree is set aside and the repository that registers it; the
  // reference the bundle's branch is imported under; the branch's commit
  // before (empty: it did not exist) and the one it is set to; the object
  // folder the bundle is unbundled into; the transcript's place, the copy
  // beside it that is renamed there, and the folder made for it (if any).
  std::string built;
  std::string aside;
  std::string aside_repo;
  std::string import_ref;
  std::string old_commit;
  std::string new_commit;
  std::string quarantine;
  std::string transcript;
  std::string transcript_copy;
  std::string transcript_dir;

  bool operator==(const JournalRecord&) const = default;

  static constexpr auto fields() {
    using base::json::field;
    using enum base::json::Presence;
    using R = JournalRecord;
    return std::tuple{field("op", &R::op),
                      field("id", &R::id),
                      field("step", &R::step, kOmitEmpty),
                      field("worktree", &R::worktree, kOmitEmpty),
                      field("repos", &R::repos, kOmitEmpty),
                      field("branch", &R::branch, kOmitEmpty),
                      field("madeBranch", &R::made_branch, kOmitEmpty),
                      field("startCommit", &R::start_commit, kOmitEmpty),
                      field("facts", &R::facts, kOptionalOmit),
                      field("oldFacts", &R::old_facts, kOptionalOmit),
                      field("built", &R::built, kOmitEmpty),
                      field("aside", &R::aside, kOmitEmpty),
                      field("asideRepo", &R::aside_repo, kOmitEmpty),
                      field("importRef", &R::import_ref, kOmitEmpty),
                      field("oldCommit", &R::old_commit, kOmitEmpty),
                      field("newCommit", &R::new_commit, kOmitEmpty),
                      field("quarantine", &R::quarantine, kOmitEmpty),
                      field("transcript", &R::transcript, kOmitEmpty),
                      field("transcriptCopy", &R::transcript_copy, kOmitEmpty),
                      field("transcriptDir", &R::transcript_dir, kOmitEmpty)};
  }
};

// The records under ROOT/journal, one file ID.json per workspace with a
// change under way. Writers of one workspace are ordered by its lifecycle
// lock; safe from any thread.
class Journal {
 public:
  explicit Journal(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  // Puts the record on disk (a synced temporary file renamed over the old
  // record, the folder synced) before it returns: "write journal ID: CAUSE".
  base::Status write(const JournalRecord& record) const;
  // The workspace's record; nullopt when it has none; "read journal ID:
  // CAUSE" when it cannot be read.
  base::Result<std::optional<JournalRecord>> read(const std::string& workspace_id) const;
  // Deletes the record durably: "remove journal ID: CAUSE".
  base::Status remove(const std::string& workspace_id) const;
  // The ids with a record, in name order.
  std::vector<std::string> pending() const;

 private:
  std::string path(const std::string& workspace_id) const;
  const std::string dir_;
};

}  // namespace ostrel::workspace
