// Settling what the journal says is under way: at start, and before any
// create, restore or destroy of the same workspace.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "workspace/git.h"
#include "workspace/journal.h"
#include "workspace/locks.h"
#include "workspace/service.h"
#include "workspace/store.h"
#include "workspace/worktrees.h"

namespace ostrel::workspace {

namespace {

namespace fs = std::filesystem;

// Each record's git runs at start get this long.
constexpr auto kSettleLimit = std::chrono::seconds(60);

// Uses lstat, so a dangling symlink still counts as present; an empty path is always absent, which
// lets the unset path fields of a record read as "nothing there".
bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// A linked worktree's ".git" is a regular file pointing at its repository, while a main
// repository's is a folder, so this test tells the two apart.
bool is_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Status renamed(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return std::unexpected(base::path_error("rename", from, errno));
}

// Deletes the folder `dir`, then its registration in `repo` (with the
// folder gone, git drops that one registration and no other).
base::Status remove_registered(const GitRunner& git, const base::ContextPtr& ctx,
                               const std::string& repo, const std::string& dir) {
  // The folder goes first: `worktree remove -f -f` on a path that no longer exists drops only that
  // stale registration.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::fail(base::errorf("remove {}: {}", dir, ec.message()));
  // The registration removal's outcome is ignored; only the folder deletion decides success. An
  // empty `repo` skips it.
  if (!repo.empty()) (void)git.query(ctx, repo, {"worktree", "remove", "-f", "-f", dir});
  return {};
}

}  // namespace

// Runs `worktree repair` only inside a linked worktree, rewriting the links between it and its
// repository after the folder has moved.
void repair_worktree_links(const GitRunner& git, const base::ContextPtr& ctx, const std::string& dir) {
  if (is_file(dir + "/.git")) (void)git.query(ctx, dir, {"worktree", "repair"});
}

// No record means nothing to settle and gives success. The record is removed only after its kind's
// settling succeeded, so a failure leaves it for the next attempt.
base::Status Service::settle(const base::ContextPtr& ctx, const std::string& workspace_id) {
  auto fail = [&](const base::Error& cause) -> base::Status {
    return std::unexpected(base::wrapf(cause, "settle {}: {}", workspace_id, cause.message()));
  };
  auto read = journal_->read(workspace_id);
  if (!read) return fail(read.error());
  if (!*read) return {};
  const JournalRecord& record = **read;
  // Checked before dispatch because the settling parts take `repos.front()`.
  if (record.repos.empty()) return fail(base::Error("the record names no repository"));
  base::Status settled;
  if (record.op == kOpCreate) {
    settled = settle_create(ctx, record);
  } else if (record.op == kOpDestroy) {
    settled = settle_destroy(ctx, record);
  } else if (record.op == kOpRestore) {
    settled = settle_restore(ctx, record);
  } else {
    settled = base::fail(base::errorf("unknown change {}", base::quote(record.op)));
  }
  if (!settled) return fail(settled.error());
  if (auto removed = journal_->remove(workspace_id); !removed) return fail(removed.error());
  return {};
}

// Each pending record is settled under its own lifecycle lock with its own 60-second deadline; a
// failure is logged and the loop goes on to the next id.
void Service::settle_all(const base::ContextPtr& ctx) {
  for (const std::string& id : journal_->pending()) {
    auto life = lifecycle_->lock(id);
    if (auto record = journal_->read(id); record && *record) {
      base::logf("settle {}: an unfinished {}", id, (*record)->op);
    }
    auto limited = base::Context::with_timeout(ctx, kSettleLimit);
    if (auto settled = settle(limited, id); !settled) base::log_line(settled.error().message());
  }
}

base::Status Service::settle_restore(const base::ContextPtr& ctx, const JournalRecord& record) {
  const std::string& mirror = record.repos.front();
  const std::string& w = record.worktree;
  const std::string branch_ref = "refs/heads/" + record.branch;
  // `facts_written` holds only when the stored facts equal the record's new facts; with no facts
  // in the record it is false.
  auto on_disk = store_->get(record.id);
  const bool facts_written = on_disk && record.facts && *on_disk == *record.facts;

  // Past the swap, the restore is rolled forward: facts written, the transcript copy moved over
  // the original, the set-aside folder and its registration dropped.
  if (record.step == kStepDone) {
    // Past the swap: the restore is finished.
    if (!facts_written && record.facts) {
      if (auto written = set_facts(record.id, *record.facts); !written) return written;
    }
    if (exists(record.transcript_copy)) {
      if (auto moved = renamed(record.transcript_copy, record.transcript); !moved) return moved;
    }
    if (exists(record.aside)) {
      // Its registration follows it first, so that git drops that one.
      repair_worktree_links(*git_, ctx, record.aside);
      if (auto removed = remove_registered(*git_, ctx, record.aside_repo, record.aside); !removed) return removed;
    } else if (!record.aside.empty() && !record.aside_repo.empty()) {
      (void)git_->query(ctx, record.aside_repo, {"worktree", "remove", "-f", "-f", record.aside});
    }
  } else {
    // Not wholly done: everything goes back as it was.
    const bool set_aside = !record.aside.empty();
    // Once the new worktree has taken the folder, it is moved back out.
    if (record.step == kStepSwap && !exists(record.built) && exists(w) && (!set_aside || exists(record.aside))) {
      // These conditions mean the swap already happened: the new worktree sits at `w`, its build
      // folder is empty, and any set-aside folder still exists. So `w` is moved back to `built`
      // before it is removed.
      if (auto moved = renamed(w, record.built); !moved) return moved;
    }
    repair_worktree_links(*git_, ctx, record.built);
    if (auto removed = remove_registered(*git_, ctx, mirror, record.built); !removed) return removed;
    // The old folder returns only when nothing occupies `w`; rename would otherwise replace or
    // fail on it.
    if (set_aside && exists(record.aside) && !exists(w)) {
      if (auto moved = renamed(record.aside, w); !moved) return moved;
      base::logf("settle {}: put back {}", record.id, w);
    }
    if (set_aside) repair_worktree_links(*git_, ctx, w);
    if (!record.new_commit.empty()) {
      // Moved back only while it is where the restore set it.
      if (record.old_commit.empty()) {
        (void)git_->query(ctx, mirror, {"update-ref", "-d", branch_ref, record.new_commit});
      } else {
        (void)git_->query(ctx, mirror, {"update-ref", branch_ref, record.old_commit, record.new_commit});
      }
    }
    // Old facts are put back only if the new ones reached the store; with no old facts the
    // workspace is forgotten.
    if (facts_written) {
      if (record.old_facts) {
        if (auto written = set_facts(record.id, *record.old_facts); !written) return written;
      } else {
        store_->forget(record.id);
      }
    }
    // Failures are ignored here; rmdir removes the folder only when it is empty.
    if (!record.transcript_copy.empty()) ::unlink(record.transcript_copy.c_str());
    if (!record.transcript_dir.empty()) ::rmdir(record.transcript_dir.c_str());  // only when empty
  }
  // In both branches the import ref is deleted and the quarantine folder is removed, with errors
  // ignored.
  if (!record.import_ref.empty()) (void)git_->query(ctx, mirror, {"update-ref", "-d", record.import_ref});
  if (!record.quarantine.empty()) {
    std::error_code ec;
    fs::remove_all(record.quarantine, ec);
  }
  return {};
}

}  // namespace ostrel::workspace
