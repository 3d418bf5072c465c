// Archives of real repositories uploaded to the storage stand-in: order,
// headers, checksums, sizes, the bundle and patch as a fresh checkout sees
// them, the index left alone, and the refusals that upload nothing.
#include "snapshot/archive.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <random>

#include "snapshot/test_archive.h"
#include "workspace/summary.h"

namespace ostrel::snapshot {
namespace {

using namespace testing;

// The checksum that checksum_file is expected to give for a zero-byte file; the test with no
// transcript, recording or changes also expects it for each of its three empty artefacts.
constexpr char kEmptySha[] = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The index seen three ways: staged entries with modes and object ids, the staged binary diff, and
// the full porcelain status with every untracked file. Equal strings before and after an archive
// mean nothing was staged, unstaged or refreshed.
std::string state_of_index(const fs::path& dir) {
  return git(dir, {"ls-files", "-s"}) + "--\n" + git(dir, {"diff", "--cached", "--binary"}) +
         "--\n" + git(dir, {"status", "--porcelain", "-z", "--untracked-files=all"});
}

// A "Vm...:" line of /proc/self/status, in KiB.
long status_kib(std::string_view key) {
  // Reading the file each time gives the current value, since the kernel rewrites it on every
  // read.
  std::string status = read_file("/proc/self/status");
  size_t at = status.find(key);
  // atol skips the spaces after the key and stops at " kB"; a key that is absent gives -1.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + key.size());
}

// Writing "5" to clear_refs resets the peak resident size (VmHWM) of this process to what it holds
// now. False when the file can't be opened or written, and the caller then skips its test.
bool reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

TEST(Checksum, StreamsSha256) {
  testsupport::TempDir tmp;
  write_file(tmp.path() / "empty", "");
  write_file(tmp.path() / "abc", "abc");
  // The empty file must still produce a checksum, with size 0, and not an error.
  auto empty = checksum_file((tmp.path() / "empty").string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, kEmptySha);
  EXPECT_EQ(empty->size, 0);
  auto abc = checksum_file((tmp.path() / "abc").string());
  ASSERT_TRUE(abc);
  // The test takes this value as the checksum expected for the three bytes "abc".
  EXPECT_EQ(abc->text, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = checksum_file((tmp.path() / "missing").string());
  ASSERT_FALSE(missing);
  // A missing file fails with "open " and the path, not with a checksum.
  EXPECT_TRUE(missing.error().message().starts_with("open missing: ")) << missing.error().message();
}

TEST(SessionIdFromLog, LastElementWithoutExtension) {
  // An empty path names no session.
  EXPECT_EQ(session_id_from_log(""), std::nullopt);
  EXPECT_EQ(session_id_from_log("/h/.claude/projects/x/abc-123.jsonl"), "abc-123");
  EXPECT_EQ(session_id_from_log("/root/conversations/ws1.jsonl"), "ws1");
  // Only the last element counts, so a dot in a folder name is not taken for an extension.
  EXPECT_EQ(session_id_from_log("/a.b/c"), "c");
  // Removing ".jsonl" leaves nothing, so there is no session id.
  EXPECT_EQ(session_id_from_log("/x/.jsonl"), std::nullopt);
}

TEST_F(SnapshotTest, ArchiveUploadsEverythingInOrderWithTheManifestLast) {
  // The repository gets an ignore rule, a tracked text file, a file to be staged and a binary
  // file, so the patch must carry text and binary changes.
  fs::path dir = make_repo("ws1", {{".gitignore", "*.log\n"},
                                   {"tracked.txt", "one\n"},
                                   {"staged.txt", "before\n"},
                                   {"image.bin", std::string("\0\1\2\3", 4)}});
  // A second branch checks that the bundle holds every reference, not only the current one.
  git(dir, {"branch", "feature"});
  write_file(dir / "tracked.txt", "one\ntwo\n");
  write_file(dir / "staged.txt", "after\n");
  // One change is staged and one is not; the patch is made against HEAD, so both must appear in
  // it.
  git(dir, {"add", "staged.txt"});
  write_file(dir / "new.txt", "brand new\n");
  write_file(dir / "debug.log", "ignored\n");
  fs::path transcript = write_transcript("ws1", "sess-1", "{\"type\":\"user\"}\n");
  fs::create_directories(fs::path(svc().cast_path("ws1")).parent_path());
  write_file(svc().cast_path("ws1"), "{\"version\":2}\n[0.1,\"o\",\"hi\"]\n");
  env.start_claude("ws1", dir.string());
  // Taken after the session starts and before the archive runs, so that only the archive's own
  // effect on the index is measured.
  const std::string index_before = state_of_index(dir);

  // The timestamp string is passed through as given and must come back unchanged in archivedAt.
  auto m = archive(svc(), ctx, "ws1", "2026-01-02T03:04:05+01:00", uploads("/a"));
  ASSERT_TRUE(m) << m.error().message();

  // Stopped first, and the worktree's index is as it was.
  EXPECT_FALSE(svc().session_alive(ctx, "ws1"));
  EXPECT_EQ(state_of_index(dir), index_before);
  // The staging folder is gone after success too.
  EXPECT_TRUE(tmpdir.entries().empty());

  auto log = storage.log();
  // One PUT for each artefact, in table order, so the manifest comes last.
  ASSERT_EQ(log.size(), kArtifacts.size());
  for (size_t i = 0; i < kArtifacts.size(); i++) {
    EXPECT_EQ(log[i].method, "PUT");
    EXPECT_EQ(log[i].path, "/a/" + std::string(kArtifacts[i].file));
    auto names = log[i].header_names();
    // The header order is not checked; only the set of names is, and it must be exactly these
    // three.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
    EXPECT_EQ(log[i].header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(log[i].complete);
  }

  // The manifest uploaded is the one answered, byte for byte and in key order.
  std::string manifest_text = read_file(stored("/a", kManifest));
  // The manifest stored is the exact serialization of the Manifest returned, so a client can rely
  // on either one.
  EXPECT_EQ(manifest_text, base::json::to_json(*m));
  auto parsed = base::json::Value::parse(manifest_text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  // The key order is fixed, so the manifest's bytes, and therefore its storage, are reproducible.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "workspaceId", "ostrelVersion", "claudeVersion", "sessionId",
                      "conversation", "cast", "tree", "summary", "checksums", "sizes", "startedAt",
                      "archivedAt", "lastCommit", "lastMessage", "tokenUsage", "changedFiles"}));
  EXPECT_EQ(parsed["tree"].dump(),
            R"({"kind":"git-bundle+patch","bundle":"worktree.bundle","patch":"uncommitted.patch"})");
  // The checksum and size maps are keyed by file name and come out sorted, which is not the upload
  // order.
  const std::vector<std::string> sorted_names = {"conversation.jsonl", "session.cast", "summary.json",
                                                 "uncommitted.patch", "worktree.bundle"};
  std::vector<std::string> sum_keys, size_keys, usage_keys;
  for (const auto& [k, v] : parsed["checksums"].items()) sum_keys.push_back(k);
  for (const auto& [k, v] : parsed["sizes"].items()) size_keys.push_back(k);
  for (const auto& [k, v] : parsed["tokenUsage"].items()) usage_keys.push_back(k);
  EXPECT_EQ(sum_keys, sorted_names);
  EXPECT_EQ(size_keys, sorted_names);
  EXPECT_EQ(usage_keys, (std::vector<std::string>{"cache_creation_input_tokens", "cache_read_input_tokens",
                                                  "input_tokens", "output_tokens"}));
  // Only the first five artefacts are checksummed; the manifest can't hold its own checksum. The
  // stored hash is bare hex, hence the "sha256:" prefix.
  for (size_t i = 0; i < kChecksummed; i++) {
    std::string name(kArtifacts[i].file);
    EXPECT_EQ(m->checksums[name], "sha256:" + log[i].sha256) << name;
    // The sizes recorded are the byte counts the server received, not the sizes the client
    // announced.
    EXPECT_EQ(m->sizes[name], log[i].received) << name;
  }
  EXPECT_EQ(m->version, 1);
  EXPECT_EQ(m->workspace_id, "ws1");
  EXPECT_EQ(m->ostrel_version, "dev");
  EXPECT_EQ(m->claude_version, "2.0.0 (Claude Code stand-in)");
  EXPECT_EQ(m->session_id, "sess-1");
  EXPECT_EQ(m->archived_at, "2026-01-02T03:04:05+01:00");
  // substr(0, 40) drops the newline that rev-parse prints after the commit id.
  EXPECT_EQ(m->last_commit, git(dir, {"rev-parse", "HEAD"}).substr(0, 40));

  EXPECT_EQ(read_file(stored("/a", kConversation)), read_file(transcript));
  EXPECT_EQ(read_file(stored("/a", kCast)), read_file(svc().cast_path("ws1")));
  auto summary = base::json::Value::parse(read_file(stored("/a", kSummary)));
  // The summary is written after the session stops, so its state reads "archived".
  EXPECT_EQ(summary["state"], "archived");

  // Every reference is in the bundle; the patch applies to a fresh checkout
  // and brings the untracked file but not the ignored one.
  std::string heads = git(dir, {"bundle", "list-heads", stored("/a", kBundle)});
  // list-heads prints "<id> <ref>" for each line, hence the space before the reference name.
  EXPECT_NE(heads.find(" refs/heads/main\n"), std::string::npos) << heads;
  EXPECT_NE(heads.find(" refs/heads/feature\n"), std::string::npos) << heads;
  testsupport::TempDir fresh;
  // The clone comes only from the bundle, so the patch is tested against HEAD as the archive saw
  // it, not against the live repository.
  git(fresh.path(), {"clone", "-q", "-b", "main", stored("/a", kBundle), "co"});
  fs::path co = fresh.path() / "co";
  git(co, {"apply", "--whitespace=nowarn", stored("/a", kPatch)});
  EXPECT_EQ(read_file(co / "new.txt"), "brand new\n");
  EXPECT_EQ(read_file(co / "tracked.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(co / "staged.txt"), "after\n");
  // debug.log matches "*.log" in .gitignore, so the patch must leave it out.
  EXPECT_FALSE(fs::exists(co / "debug.log"));
}

TEST_F(SnapshotTest, UntrackedNamesThatLookLikePatternsStayLiteral) {
  fs::path dir = make_repo("ws1", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  write_file(dir / "a.txt", "a staged\n");
  git(dir, {"add", "a.txt"});
  write_file(dir / "b.txt", "b unstaged\n");
  // Names that git would read as pathspec magic, a glob or an option; the patch must carry each
  // one by its literal name.
  for (const char* name : {"*", ":(glob)**", "[ab].txt", "-n"}) write_file(dir / name, name);
  const std::string index_before = state_of_index(dir);

  auto env_vars = svc().env();
  testsupport::TempDir scratch;
  fs::path patch_file = scratch.path() / "patch";
  auto built = build_patch(ctx, env_vars, dir.string(), (scratch.path() / "index").string(),
                           patch_file.string());
  ASSERT_TRUE(built) << built.error().message();
  // Marking the untracked files went to the private index, so the worktree's index is the same as
  // before.
  EXPECT_EQ(state_of_index(dir), index_before);
  // a.txt is still the only staged file; nothing was added to the real index.
  EXPECT_EQ(git(dir, {"diff", "--cached", "--name-only"}), "a.txt\n");
  std::string patch = read_file(patch_file);
  // Each file must have its own "+++ b/<name>" header. Had "*" or "[ab].txt" been expanded, the
  // names would be wrong or missing.
  for (const char* name : {"b/*", "b/:(glob)**", "b/[ab].txt", "b/-n", "b/a.txt", "b/b.txt"}) {
    EXPECT_NE(patch.find(std::string("+++ ") + name + "\n"), std::string::npos) << name << "\n" << patch;
  }
}

// Marking and diffing work on a private index: whatever happens to them, the
// worktree's index and its lock are never written, and an archive whose
// patch could lack part of the worktree, or does not apply to HEAD, fails
// instead of uploading it.
TEST_F(SnapshotTest, MarkingOrDiffingThatFailsOrIsCutFailsTheArchive) {
  fs::path dir = make_repo("ws1", {{"tracked.txt", "one\n"}});
  write_file(dir / "tracked.txt", "one\ntwo\n");
  write_file(dir / "new.txt", "new\n");
  const std::string index_before = state_of_index(dir);
  // The wrappers below hand every other git call to this real binary.
  auto real_git = base::look_path("git");
  ASSERT_TRUE(real_git);
  struct Case {
    std::string subcommand;
    // Hanging cases are stopped by cancelling the request, not by the wrapper.
    bool hang;  // else it fails at once, or with `act` when given
    std::string error;  // the start of the archive's error
    std::string act;
  };
  // Cancelled add and diff, a failing add and diff, and a diff that exits 0 but whose patch does
  // not apply to HEAD, which the archive's own check must catch.
  const std::vector<Case> cases = {
      {"add", true, "git add: "},
      {"diff", true, "git diff: "},
      {"add", false, "git add: exit status 1: boom"},
      {"diff", false, "git diff: exit status 1: boom"},
      {"diff", false, "check patch: exit status 1: error: ",
       "printf 'diff --git a/tracked.txt b/tracked.txt\\n--- a/tracked.txt\\n+++ b/tracked.txt\\n"
       "@@ -1 +1 @@\\n-not what HEAD holds\\n+two\\n'; exit 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subcommand + (c.hang ? " cut" : " failing") + c.act);
    // A git in front of the real one that stops at that subcommand once it
    // has said so.
    fs::path bin = env.tmp() / ("bin" + std::to_string(n++));
    fs::path started = bin / "started";
    fs::create_directories(bin);
    // sleep 30 is longer than the 20-second wait below, so a hanging case can only finish in time
    // if the cancel stops it.
    std::string act = c.hang ? "exec sleep 30" : c.act.empty() ? "echo boom >&2; exit 1" : c.act;
    // The wrapper treats its third argument as the subcommand. It touches the started file so the
    // test knows the call was reached, then runs the act; every other call goes straight to the
    // real git.
    write_file(bin / "git", "#!/bin/sh\nif [ \"$3\" = " + c.subcommand + " ]; then : > '" + started.string() +
                                "'; " + act + "; fi\nexec '" + *real_git + "' \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    ArchiveInput in;
    in.workspace_id = "ws1";
    in.worktree = dir.string();
    in.uploads = uploads("/m");
    in.env = svc().env();
    // The wrapper's folder comes first in PATH, so a call to git finds the wrapper before the real
    // binary.
    in.env.push_back("PATH=" + bin.string() + ":" + base::env_or("PATH", ""));

    auto request = base::Context::with_cancel(ctx);
    // The lambda captures by reference; request and in outlive it because get() is called inside
    // this iteration.
    auto archived = std::async(std::launch::async, [&] { return produce(request, in); });
    ASSERT_TRUE(testsupport::poll_until([&] { return fs::exists(started); }));
    // Cancelling only after the wrapper has started ensures the cut hits that subcommand and not
    // an earlier step.
    if (c.hang) request->cancel();
    ASSERT_EQ(archived.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto m = archived.get();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with(c.error)) << m.error().message();
    EXPECT_EQ(state_of_index(dir), index_before);
    // No lock left on the worktree's index means it was never taken, even when git was killed part
    // way through.
    EXPECT_FALSE(fs::exists(dir / ".git" / "index.lock"));
    // Every failure here comes before the first upload, so storage must have received nothing.
    EXPECT_TRUE(storage.log().empty());
    EXPECT_TRUE(tmpdir.entries().empty());
  }
}

// A lock someone else holds (or a crash left) on the worktree's index is not
// the archive's business: the patch is whole and the lock stays.
TEST_F(SnapshotTest, StaleIndexLockIsLeftAloneAndThePatchIsWhole) {
  fs::path dir = make_repo("ws1", {{"tracked.txt", "one\n"}});
  write_file(dir / "tracked.txt", "one\ntwo\n");
  write_file(dir / "new.txt", "brand new\n");
  fs::path lock = dir / ".git" / "index.lock";
  // A lock file the archive did not make; if the archive took the real index's lock, it would fail
  // or remove this one.
  write_file(lock, "held");
  const std::string files_before = git(dir, {"ls-files", "-s"});

  auto m = archive(svc(), ctx, "ws1", "now", uploads("/l"));
  ASSERT_TRUE(m) << m.error().message();
  // The lock's content is untouched, so the archive neither removed nor replaced it.
  EXPECT_EQ(read_file(lock), "held");
  EXPECT_EQ(git(dir, {"ls-files", "-s"}), files_before);
  testsupport::TempDir fresh;
  git(fresh.path(), {"clone", "-q", stored("/l", kBundle), "co"});
  fs::path co = fresh.path() / "co";
  git(co, {"apply", "--whitespace=nowarn", stored("/l", kPatch)});
  EXPECT_EQ(read_file(co / "new.txt"), "brand new\n");
  EXPECT_EQ(read_file(co / "tracked.txt"), "one\ntwo\n");
}

// The repository's hooks and file-system monitor are the user's: none of
// them runs for the agent's git, and the summary's status leaves the index
// file as it was even where its stat data is out of date.
TEST_F(SnapshotTest, ArchiveStartsNoHookOrMonitorAndWritesNoIndex) {
  fs::path dir = make_repo("ws1", {{"tracked.txt", "one\n"}});
  fs::path log = env.tmp() / "ran";
  fs::path hooks = dir / ".git" / "hooks";
  // Each hook appends its name to the log if it runs; the log must stay absent.
  for (const char* hook : {"post-index-change", "post-checkout", "reference-transaction", "fsmonitor"}) {
    write_file(hooks / hook, std::string("#!/bin/sh\necho ") + hook + " >> '" + log.string() + "'\n");
    fs::permissions(hooks / hook, fs::perms::owner_all);
  }
  // core.fsmonitor points at a script that would also write to the log if git invoked it.
  git(dir, {"config", "core.fsmonitor", (hooks / "fsmonitor").string()});
  write_file(dir / "tracked.txt", "two\n");
  write_file(dir / "new.txt", "new\n");
  // Same content, new times: a status with optional locks would refresh the index.
  write_file(dir / "README.md", "hello\n");
  // Any log entries from setting up the repository are cleared, so only the archive's runs count.
  fs::remove(log);
  const std::string index_before = read_file(dir / ".git" / "index");

  auto m = archive(svc(), ctx, "ws1", "now", uploads("/h"));
  ASSERT_TRUE(m) << m.error().message();
  // README.md has the same content, so status lists only the real change and the new file.
  EXPECT_EQ(workspace::git_status_paths(ctx, dir.string(), svc().env()),
            (std::vector<std::string>{"tracked.txt", "new.txt"}));
  EXPECT_FALSE(fs::exists(log)) << read_file(log);
  // The index file is compared byte for byte, so even a stat refresh of README.md would fail this.
  EXPECT_TRUE(read_file(dir / ".git" / "index") == index_before);
}

// What lies in other repositories is not in a patch: the archive names it
// and fails. A clean submodule is only a commit id, which the bundle holds;
// a sparse checkout's untracked files outside its cone are archived.
TEST_F(SnapshotTest, OtherRepositoriesFailTheArchiveSparseCheckoutsDoNot) {
  testsupport::TempDir other;
  testsupport::init_repo(other.path());
  auto with_submodule = [&](const fs::path& dir) {
    // protocol.file.allow=always lets submodule add clone from a local path, which git refuses by
    // default.
    git(dir, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", other.path().string(), "sub"});
    git(dir, {"commit", "-q", "-m", "submodule"});
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // "" for an archive that succeeds
    std::vector<std::string> in_patch;  // files the patch must bring
  };
  // The common start of each refusal; the cases add the offending paths and their reasons.
  const std::string refused = "archive patch: another repository's work can't be archived: ";
  const std::vector<Case> cases = {
      {"nested repository",
       [&](const fs::path& dir) {
         testsupport::init_repo(dir / "nested");
         write_file(dir / "new.txt", "new\n");
       },
       refused + "\"nested\" (a git repository of its own, untracked)"},
      {"changed file in a submodule",
       [&](const fs::path& dir) {
         with_submodule(dir);
         write_file(dir / "sub" / "README.md", "changed\n");
       },
       refused + "\"sub\" (changes inside a submodule)"},
      {"untracked file in a submodule and a nested repository",
       [&](const fs::path& dir) {
         with_submodule(dir);
         write_file(dir / "sub" / "extra.txt", "extra\n");
         // A nested repository one folder down, to check that a path with more than one element is
         // named.
         testsupport::init_repo(dir / "a" / "inner");
       },
       refused + "\"a/inner\" (a git repository of its own, untracked), \"sub\" (changes inside a submodule)"},
      {"clean submodule", [&](const fs::path& dir) {
         // A clean submodule is only a commit id in HEAD, which the bundle carries, so the archive
         // succeeds.
         with_submodule(dir);
         write_file(dir / "new.txt", "new\n");
       }, "", {"new.txt"}},
      {"sparse checkout", [&](const fs::path& dir) {
         // Cone mode keeps only "keep" checked out; an untracked file under "away" lies outside
         // the cone and must still reach the patch.
         git(dir, {"sparse-checkout", "set", "--cone", "keep"});
         fs::create_directories(dir / "away");
         write_file(dir / "away" / "new.txt", "outside the cone\n");
         write_file(dir / "keep" / "a.txt", "changed\n");
       }, "", {"away/new.txt", "keep/a.txt"}},
      {"sparse index", [&](const fs::path& dir) {
         // With a sparse index, "away" is a single collapsed entry in the index; its untracked
         // file must still be marked.
         git(dir, {"sparse-checkout", "set", "--cone", "--sparse-index", "keep"});
         fs::create_directories(dir / "away");
         write_file(dir / "away" / "new.txt", "outside the cone\n");
       }, "", {"away/new.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own workspace and upload prefix, so no case sees another's repository or
    // files.
    std::string id = "ws" + std::to_string(n++);
    fs::path dir = make_repo(id, {{"keep/a.txt", "a\n"}, {"away/b.txt", "b\n"}});
    c.make(dir);
    const std::string index_before = state_of_index(dir);
    auto m = archive(svc(), ctx, id, "now", uploads("/" + id));
    // Checked before the result, so the index must be unchanged even when the archive fails.
    EXPECT_EQ(state_of_index(dir), index_before);
    EXPECT_TRUE(tmpdir.entries().empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
      EXPECT_TRUE(storage.log().empty());
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    testsupport::TempDir fresh;
    git(fresh.path(), {"clone", "-q", stored("/" + id, kBundle), "co"});
    fs::path co = fresh.path() / "co";
    git(co, {"apply", stored("/" + id, kPatch)});
    for (const std::string& name : c.in_patch) EXPECT_EQ(read_file(co / name), read_file(dir / name)) << name;
    // The storage log is cleared so that a later refusal can check that nothing was uploaded.
    storage.reset();
  }
}

// The patch goes from git to its file: however large the untracked files,
// the agent's memory does not grow with them.
TEST_F(SnapshotTest, PatchIsNeverHeldInMemory) {
  // 48 MiB, that is 50,331,648 bytes.
  constexpr size_t kBig = 48u << 20;
  fs::path dir = make_repo("ws1");
  {
    // A fixed seed makes the data the same on every run; random bytes don't compress, so the patch
    // can't be smaller than the file.
    std::mt19937_64 rng(7);
    std::string noise(kBig, '\0');
    // The loop fills eight bytes at a time; kBig is a multiple of 8, so every byte is written.
    for (size_t i = 0; i + 8 <= kBig; i += 8) {
      uint64_t v = rng();
      memcpy(&noise[i], &v, 8);
    }
    write_file(dir / "big.bin", noise);
  }
  // The peak resident size starts again from what the process holds now.
  if (!reset_peak()) GTEST_SKIP() << "/proc/self/clear_refs can't be written";
  const long before = status_kib("VmHWM:");
  testsupport::TempDir scratch;
  fs::path patch = scratch.path() / "patch";
  auto built = build_patch(ctx, svc().env(), dir.string(), (scratch.path() / "index").string(), patch.string());
  ASSERT_TRUE(built) << built.error().message();
  // Deflated noise in base 85: larger than the file.
  ASSERT_GT(fs::file_size(patch), kBig);
  // The peak may grow by less than a quarter of the file: 48 MiB / 1024 / 4 = 12288 KiB. A patch
  // held in memory would add at least its own size.
  EXPECT_LT(status_kib("VmHWM:") - before, static_cast<long>(kBig / 1024 / 4));
}

TEST_F(SnapshotTest, WorkspaceWithoutTranscriptRecordingOrChanges) {
  fs::path dir = make_repo("ws1");
  auto m = archive(svc(), ctx, "ws1", "now", uploads("/e"));
  ASSERT_TRUE(m) << m.error().message();
  // With no transcript there is no session id.
  EXPECT_EQ(m->session_id, std::nullopt);
  // The missing transcript, missing recording and absence of changes each still give an uploaded
  // file, with zero bytes and the empty checksum.
  for (const Artifact& a : {kConversation, kCast, kPatch}) {
    std::string name(a.file);
    EXPECT_EQ(m->checksums[name], kEmptySha) << name;
    EXPECT_EQ(m->sizes[name], 0) << name;
    EXPECT_EQ(fs::file_size(stored("/e", a)), 0u) << name;
  }
  EXPECT_EQ(m->last_commit, git(dir, {"rev-parse", "HEAD"}).substr(0, 40));
  // The missing id is written as null and not left out.
  EXPECT_TRUE(base::json::to_json(*m).find(R"("sessionId":null)") != std::string::npos);
  EXPECT_TRUE(tmpdir.entries().empty());
}

TEST_F(SnapshotTest, ClaudeVersionFallsBackToUnknown) {
  // Without claude on the PATH, the version is empty.
  EXPECT_EQ(claude_version(ctx, {"PATH=/nonexistent"}), "");
  make_repo("ws1");
  ArchiveInput in;
  in.workspace_id = "ws1";
  in.worktree = worktree("ws1").string();
  // Only whitespace: after trimming it is empty, which the manifest records as "unknown".
  in.claude_version = " \n\t";
  in.uploads = uploads("/v");
  in.env = svc().env();
  auto m = produce(ctx, in);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->claude_version, "unknown");
}

TEST_F(SnapshotTest, RefusalsBeforeAnyUpload) {
  make_repo("ws1");
  fs::create_directories(worktree("bare"));
  testsupport::git(worktree("bare"), {"init", "-q"});
  // Copies the list, applies the edit to the copy and returns it, so each case edits its own list.
  auto with = [&](std::vector<protocol::ArchiveUpload> list, auto edit) {
    edit(list);
    return list;
  };
  struct Case {
    std::string name;
    std::string workspace;
    std::vector<protocol::ArchiveUpload> uploads;
    std::string error;  // exact, or the start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"unknown artefact", "ws1",
       with(uploads("/r"), [](auto& l) { l.insert(l.begin() + 2, {"logs", "http://127.0.0.1:1/x"}); }),
       R"(upload requested for unknown artifact "logs")"},
      {"no manifest URL", "ws1", with(uploads("/r"), [](auto& l) { l.pop_back(); }),
       "archive request is missing the manifest upload URL"},
      {"empty manifest URL", "ws1", with(uploads("/r"), [](auto& l) { l.back().url = ""; }),
       "archive request is missing the manifest upload URL"},
      {"later entry replaces", "ws1", with(uploads("/r"), [](auto& l) { l.push_back({"cast", ""}); }),
       "archive request is missing the cast upload URL"},
      {"URL without a scheme, after the first", "ws1",
       with(uploads("/r"), [&](auto& l) { l[1].url = storage.address() + "/r/session.cast?sig=x"; }),
       "upload cast: parse URL: unsupported scheme: \"" + storage.address() + "/r/session.cast\""},
      {"no commit", "bare", uploads("/r"), "git bundle: exit status 128: ..."},
      {"no worktree", "none", uploads("/r"), "git bundle: exit status 128: ..."},
  };
  for (const auto& c : cases) {
    auto m = archive(svc(), ctx, c.workspace, "now", c.uploads);
    ASSERT_FALSE(m) << c.name;
    // A case ending in "..." is checked as a prefix, because git's own message follows it.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(m.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << c.name << ": " << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.error) << c.name;
    }
    // Every refusal comes before the first upload, and the staging folder is removed.
    EXPECT_TRUE(storage.log().empty()) << c.name;
    EXPECT_TRUE(tmpdir.entries().empty()) << c.name;
  }
}

TEST_F(SnapshotTest, StorageRefusalStopsTheUploads) {
  make_repo("ws1");
  // A 700-byte body; the error keeps only its first 512 bytes.
  std::string refusal(700, 'r');
  ASSERT_TRUE(storage.rule("/f/session.cast", 403, refusal));
  auto m = archive(svc(), ctx, "ws1", "now", uploads("/f"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "upload cast: unexpected status 403: " + refusal.substr(0, 512));
  auto log = storage.log();
  // The conversation was stored, the cast was refused, and nothing was sent after the refusal.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/f/conversation.jsonl");
  EXPECT_TRUE(fs::exists(stored("/f", kConversation)));
  EXPECT_EQ(log[1].path, "/f/session.cast");
  EXPECT_TRUE(tmpdir.entries().empty());
}

}  // namespace
}  // namespace ostrel::snapshot
