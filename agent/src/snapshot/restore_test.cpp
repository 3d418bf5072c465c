// Restores of archives made by archive() from the storage stand-in: the
// rebuilt worktree, transcript, facts and resumed session, the checks that
// come before any download, and what a failure leaves in place.
#include "snapshot/restore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <thread>
#include <random>
#include <ostream>

#include "snapshot/archive.h"
#include "snapshot/test_archive.h"

namespace ostrel::snapshot {
namespace {

using namespace testing;

// Fixture for restore tests: archived() builds and uploads a workspace "src", and downloads()
// lists the URLs a restore fetches from the same storage prefix.
class RestoreTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    // Creates an empty bare repo.git at the data root before each test;
    // FullDataRootLeavesTheWorkspaceAsItWas builds its own mirror at root/repo.git in the same way
    // for a second Service.
    git(fs::path(env.root()), {"init", "-q", "--bare", "repo.git"});
  }

  // Archives a workspace "src" with a commit, a modified file, an untracked
  // new.txt, an ignored file and a transcript under the stand-in's `prefix`.
  Manifest archived(const std::string& prefix, bool changes = true) {
    // Only .gitignore and tracked.txt are committed, so the ignored debug.log written below must
    // not come back after a restore, as RebuildsTheWorkspaceAndResumesIt checks.
    fs::path dir = make_repo("src", {{".gitignore", "*.log\n"}, {"tracked.txt", "one\n"}});
    // With changes false the archive holds an empty patch, the case EmptyPatchAndEmptyTranscript
    // restores.
    if (changes) {
      write_file(dir / "tracked.txt", "one\ntwo\n");
      write_file(dir / "new.txt", "brand new\n");
    }
    write_file(dir / "debug.log", "ignored\n");
    write_transcript("src", "sess-1", kTranscript);
    auto m = archive(svc(), ctx, "src", "now", uploads(prefix));
    EXPECT_TRUE(m) << m.error().message();
    // Clears the storage log after the uploads, so a test's later log checks see only the
    // restore's requests.
    storage.reset();
    // On failure the EXPECT above has already recorded it, and the test goes on with a default
    // Manifest.
    return m ? *m : Manifest{};
  }

  // One entry per artifact in kArtifacts, in that order, pairing its key with the URL of its file
  // under `prefix`; the tests drop entries or append duplicates to build the refusal cases.
  std::vector<protocol::RestoreDownload> downloads(const std::string& prefix) const {
    std::vector<protocol::RestoreDownload> out;
    for (const Artifact& a : kArtifacts) {
      out.push_back({std::string(a.key), storage.url(prefix + "/" + std::string(a.file))});
    }
    return out;
  }

  // A single newline-terminated line; the restored transcript is compared byte for byte against
  // it.
  static constexpr char kTranscript[] =
      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"hi\"}}\n";
};

TEST_F(RestoreTest, RebuildsTheWorkspaceAndResumesIt) {
  Manifest m = archived("/a");
  fs::path record = env.tmp() / "record";
  fs::create_directories(record);
  // Tells the launched agent, through a file in the home, to record its arguments in `record`; the
  // argv.json read below comes from there.
  write_file(fs::path(env.home()) / ".fake-claude-mode", "record_dir=" + record.string() + "\n");

  // The session name returned for workspace "dst" is "ws-dst".
  auto session = restore(svc(), ctx, "dst", "main", "main", m.session_id, downloads("/a"));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(*session, "ws-dst");

  fs::path w = worktree("dst");
  // substr(0, 40) drops rev-parse's trailing newline so the hash compares with the manifest's;
  // value_or("?") makes a missing commit fail the comparison instead of throwing.
  EXPECT_EQ(git(w, {"rev-parse", "HEAD"}).substr(0, 40), m.last_commit.value_or("?"));
  // HEAD is attached to the branch again, although the worktree is first built detached.
  EXPECT_EQ(git(w, {"symbolic-ref", "--short", "HEAD"}), "main\n");
  EXPECT_EQ(read_file(w / "tracked.txt"), "one\ntwo\n");
  EXPECT_EQ(read_file(w / "new.txt"), "brand new\n");
  EXPECT_FALSE(fs::exists(w / "debug.log"));
  // The mirror's branch itself now points at the archived commit.
  EXPECT_EQ(git(fs::path(svc().mirror_path()), {"rev-parse", "refs/heads/main"}).substr(0, 40),
            m.last_commit.value_or("?"));

  // Where the coding agent of the restored worktree looks for its transcript.
  fs::path transcript = fs::path(svc().claude_conv_dir("dst")) / "sess-1.jsonl";
  EXPECT_EQ(read_file(transcript), kTranscript);
  // The facts hold only the two branches, as an exact JSON string.
  EXPECT_EQ(read_file(fs::path(env.root()) / "facts" / "dst.json"), R"({"branch":"main","baseBranch":"main"})");

  // Resumed: the stand-in runs in the restored worktree and continues.
  EXPECT_TRUE(svc().session_alive(ctx, "dst"));
  // The session starts on its own, so the test polls until argv.json appears.
  ASSERT_TRUE(testsupport::poll_until([&] { return fs::exists(record / "argv.json"); }));
  auto argv = base::json::Value::parse(read_file(record / "argv.json"));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--continue"), argv.end()) << argv.dump();
  // The staging folder in $TMPDIR is gone once restore returns.
  EXPECT_TRUE(tmpdir.entries().empty());
  // Only the three artefacts were fetched.
  std::vector<std::string> fetched;
  // The log has one "METHOD /path" entry per request since the reset in archived(), so it shows
  // exactly what restore fetched.
  for (const auto& e : storage.log()) fetched.push_back(e.method + " " + e.path);
  EXPECT_EQ(fetched, (std::vector<std::string>{"GET /a/worktree.bundle", "GET /a/uncommitted.patch",
                                               "GET /a/conversation.jsonl"}));
}

// Every case must fail before any request: the storage log stays empty and the existing worktree's
// marker is untouched.
TEST_F(RestoreTest, RefusalsComeBeforeAnyDownload) {
  Manifest m = archived("/a");
  fs::path w = worktree("dst");
  // "dst" already exists as a repository with a marker file, so a refusal that touched it would
  // show.
  make_repo("dst");
  write_file(w / "marker", "still here");
  // Copies the full download list minus the entries whose artifact key is in `keys`.
  auto without = [&](std::vector<std::string> keys) {
    auto list = downloads("/a");
    std::erase_if(list, [&](const auto& d) {
      return std::find(keys.begin(), keys.end(), d.artifact) != keys.end();
    });
    return list;
  };
  auto empty_patch_url = downloads("/a");
  // A second patch entry with an empty URL is reported as a missing patch URL, as the expected
  // error shows.
  empty_patch_url.push_back({"patch", ""});
  auto schemeless_patch_url = downloads("/a");
  // A URL without a scheme fails in URL parsing, yet the storage log stays empty, so every URL is
  // parsed before the bundle is downloaded.
  schemeless_patch_url.push_back({"patch", storage.address() + "/a/uncommitted.patch"});
  struct Case {
    std::optional<std::string> session;
    std::string branch;
    std::vector<protocol::RestoreDownload> downloads;
    std::string error;
  };
  // A null session id and an empty one give the same message.
  const std::string kNoSession = "cannot restore: snapshot has no Claude session id";
  // Each case has one defect except the one missing both bundle and patch, which reports the
  // bundle: the bundle's URL is checked before the patch's.
  const std::vector<Case> cases = {
      {std::nullopt, "main", downloads("/a"), kNoSession},
      {"", "main", downloads("/a"), kNoSession},
      {"a/b", "main", downloads("/a"), R"(cannot restore: invalid session id "a/b")"},
      {"..", "main", downloads("/a"), R"(cannot restore: invalid session id "..")"},
      {".", "main", downloads("/a"), R"(cannot restore: invalid session id ".")"},
      {"a\\b", "main", downloads("/a"), R"(cannot restore: invalid session id "a\\b")"},
      {std::string("a\0b", 3), "main", downloads("/a"), R"(cannot restore: invalid session id "a\x00b")"},
      {"s", "-b", downloads("/a"), "invalid branch name"},
      {"s", "a*", downloads("/a"), "invalid branch name"},
      {"s", "main:other", downloads("/a"), "invalid branch name"},
      {"s", std::string("main\0x", 6), downloads("/a"), "invalid branch name"},
      {"s", "main", without({"patch"}), "restore is missing the patch download URL"},
      {"s", "main", without({"bundle", "patch"}), "restore is missing the bundle download URL"},
      {"s", "main", without({"conversation"}), "restore is missing the conversation download URL"},
      {"s", "main", empty_patch_url, "restore is missing the patch download URL"},
      {"s", "main", schemeless_patch_url,
       "download patch: parse URL: unsupported scheme: \"" + storage.address() + "/a/uncommitted.patch\""},
  };
  for (const auto& c : cases) {
    // base_branch is empty in every case.
    auto r = restore(svc(), ctx, "dst", c.branch, "", c.session, c.downloads);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(storage.log().empty());
  EXPECT_EQ(read_file(w / "marker"), "still here");
  EXPECT_TRUE(tmpdir.entries().empty());
}

// Each case makes one artifact's GET fail; in the patch case the bundle has already downloaded,
// yet the worktree and the staging folder are still as they were.
TEST_F(RestoreTest, FailedDownloadLeavesTheWorktreeAlone) {
  Manifest m = archived("/a");
  fs::path w = worktree("dst");
  make_repo("dst");
  write_file(w / "marker", "still here");
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  for (const Case& c : {Case{"/a/worktree.bundle", 404, "download bundle: unexpected status 404: gone"},
                        Case{"/a/uncommitted.patch", 500, "download patch: unexpected status 500: gone"}}) {
    // reset drops the previous case's rule and log.
    storage.reset();
    // The storage answers `c.path` with the given status and the body "gone", which the error
    // message repeats.
    ASSERT_TRUE(storage.rule(c.path, c.status, "gone"));
    auto r = restore(svc(), ctx, "dst", "main", "", m.session_id, downloads("/a"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(read_file(w / "marker"), "still here");
    EXPECT_TRUE(tmpdir.entries().empty());
  }
}

// The workspace's facts point at a user's repository used in place; the restore must build the
// managed worktree and leave that repository alone.
TEST_F(RestoreTest, WorkspaceUsedInPlaceKeepsTheUsersFolder) {
  Manifest m = archived("/a");
  testsupport::TempDir user;
  testsupport::init_repo(user.path());
  write_file(user.path() / "mine.txt", "the user's work");
  workspace::WorkspaceFacts facts;
  facts.branch = "main";
  facts.repo_path = user.str();
  facts.in_place = true;
  ASSERT_TRUE(svc().set_facts("dst", facts));
  // Before the restore the workspace's worktree path is the user's folder.
  ASSERT_EQ(svc().worktree_path("dst"), user.str());

  auto r = restore(svc(), ctx, "dst", "main", "", m.session_id, downloads("/a"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(user.path() / "mine.txt"), "the user's work");
  // Only the user's own untracked file shows: nothing restored was written into the user's
  // repository.
  EXPECT_EQ(git(user.path(), {"status", "--porcelain"}), "?? mine.txt\n");
  // Afterwards the worktree path is the managed one under the data root.
  EXPECT_EQ(svc().worktree_path("dst"), worktree("dst").string());
  EXPECT_EQ(read_file(worktree("dst") / "new.txt"), "brand new\n");
}

TEST_F(RestoreTest, EmptyPatchAndEmptyTranscript) {
  // No changes: the patch is empty, and the restored worktree must come out clean.
  Manifest m = archived("/c", false);
  auto r = restore(svc(), ctx, "dst", "main", "", m.session_id, downloads("/c"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(git(worktree("dst"), {"status", "--porcelain"}), "");

  // Again over the worktree left from before, with a transcript that
  // arrives empty: no transcript.
  fs::path dest = fs::path(svc().claude_conv_dir("dst")) / "sess-1.jsonl";
  // Removes the transcript the first restore placed, so none exists at the destination.
  fs::remove(dest);
  // A 200 answer with an empty body for the conversation.
  ASSERT_TRUE(storage.rule("/c/conversation.jsonl", 200, ""));
  auto empty = restore(svc(), ctx, "dst", "main", "", m.session_id, downloads("/c"));
  ASSERT_FALSE(empty);
  // With no transcript at the destination the empty body is not refused at download; the restore
  // fails instead because the transcript was not written.
  EXPECT_EQ(empty.error().message(), "restore: conversation JSONL was not written to " + dest.string());
}

// Git settings a user may well have, in the home both programs read: each
// one alone must neither empty, garble nor reshape the patch, so that the
// restored worktree holds the archived one's files byte for byte.
TEST_F(RestoreTest, WorktreeRoundTripsWhateverTheUsersGitSettings) {
  // Each helper script appends its name to `log` when run, so a script that ran during archive or
  // restore leaves the file behind.
  fs::path home(env.home());
  fs::path log = home / "ran";
  auto script = [&](const std::string& name, const std::string& body) {
    write_file(home / name, "#!/bin/sh\necho " + name + " >> '" + log.string() + "'\n" + body);
    // owner_all makes the script executable for git to run.
    fs::permissions(home / name, fs::perms::owner_all);
    return (home / name).string();
  };
  // An external diff that prints nothing and succeeds; if used, it would leave the patch empty.
  std::string quiet_diff = script("quiet-diff", "exit 0\n");
  // A text conversion that upper-cases the file; if used, it would garble the patch.
  std::string upper = script("upper", "tr a-z A-Z < \"$1\"\n");
  // Routes every file through the "upper" diff driver; only the text conversion case names this
  // attributes file.
  write_file(home / "attributes", "* diff=upper\n");
  struct Case {
    std::string name;
    std::string config;  // the home's .gitconfig
  };
  const std::vector<Case> cases = {
      {"external diff", "[diff]\n\texternal = " + quiet_diff + "\n"},
      {"no prefix", "[diff]\n\tnoprefix = true\n"},
      {"mnemonic prefix", "[diff]\n\tmnemonicPrefix = true\n"},
      {"colour", "[color]\n\tui = always\n\tdiff = always\n"},
      {"text conversion", "[core]\n\tattributesFile = " + (home / "attributes").string() +
                              "\n[diff \"upper\"]\n\ttextconv = " + upper + "\n"},
      {"copies and renames", "[diff]\n\trenames = copies\n"},
      {"blank context lines", "[diff]\n\tsuppressBlankEmpty = true\n"},
      {"order file that is missing", "[diff]\n\torderFile = " + (home / "missing").string() + "\n"},
      {"strict whitespace", "[apply]\n\twhitespace = error\n[core]\n\twhitespace = trailing-space\n"},
  };
  // Committed content chosen for the settings: blank lines for suppressBlankEmpty, a file long
  // enough for rename detection, and binary bytes.
  const std::vector<std::pair<std::string, std::string>> committed = {
      {"tracked.txt", "alpha\n\nbeta\n\ngamma\n"},
      {"moved.txt", "a file long enough to be seen as the same file when moved\n"},
      {"image.bin", std::string("\0\1\2\3\xff", 5)}};
  // The work: a changed line with trailing spaces for the whitespace check, changed binary
  // content, a new file, and a path with non-ASCII bytes and spaces that a patch must quote.
  const std::vector<std::pair<std::string, std::string>> worked = {
      {"tracked.txt", "alpha\n\nbeta, changed  \n\ngamma\ndelta\n"},
      {"image.bin", std::string("\0\1\2\3\xfe\xfd", 6)},
      {"new.txt", "brand new\n"},
      {"d\xc3\xafr/a name with spaces.txt", "quoted\n"}};
  // n gives each case its own source, target, branch and storage prefix, so archives never
  // collide.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwritten per case, so exactly one setting is in force at a time.
    write_file(home / ".gitconfig", c.config);
    std::string src = "src" + std::to_string(n), dst = "dst" + std::to_string(n);
    std::string branch = "b" + std::to_string(n++);
    fs::path dir = make_repo(src, committed);
    git(dir, {"checkout", "-q", "-b", branch});
    for (const auto& [name, text] : worked) {
      fs::create_directories((dir / name).parent_path());
      write_file(dir / name, text);
    }
    // Stages the rename, which the "copies and renames" setting would otherwise report
    // differently.
    git(dir, {"mv", "moved.txt", "renamed.txt"});
    write_transcript(src, "sess-" + branch, kTranscript);
    // Removed before archive(), so the check below covers the diffs of both the archive and the
    // restore.
    fs::remove(log);

    auto m = archive(svc(), ctx, src, "now", uploads("/" + branch));
    ASSERT_TRUE(m) << m.error().message();
    auto r = restore(svc(), ctx, dst, branch, "main", m->session_id, downloads("/" + branch));
    ASSERT_TRUE(r) << r.error().message();
    // The resumed session is stopped before the worktree is read.
    ASSERT_TRUE(svc().stop(ctx, dst));

    fs::path w = worktree(dst);
    for (const auto& [name, text] : worked) EXPECT_EQ(read_file(w / name), text) << name;
    // renamed.txt is compared with the source's copy of it, as it is not in `worked`.
    EXPECT_EQ(read_file(w / "renamed.txt"), read_file(dir / "renamed.txt"));
    EXPECT_FALSE(fs::exists(w / "moved.txt"));
    // No helper of the user's configuration ran for the agent's diff.
    EXPECT_FALSE(fs::exists(log)) << read_file(log);
  }
}

// What a failed restore must leave as it found it.
struct WorkspaceState {
  // Everything a failed restore must leave unchanged: file contents, status, the mirror's
  // branches, worktree registrations, folders beside the worktree and refs under refs/restore/.
  std::string tracked, untracked, transcript, status, branch, registrations, folders, import_refs;
  // The defaulted comparison checks every field.
  bool operator==(const WorkspaceState&) const = default;
};

// Lets gtest print both states field by field when they differ.
void PrintTo(const WorkspaceState& s, std::ostream* os) {
  *os << "tracked=" << s.tracked << " untracked=" << s.untracked << " transcript=" << s.transcript
      << " status=" << s.status << " branch=" << s.branch << " registrations=" << s.registrations
      << " folders=" << s.folders << " refs=" << s.import_refs;
}

// Fixture whose workspace "dst" was restored once and then changed, so a later restore has work to
// lose.
class RestoreOverWorkTest : public RestoreTest {
 protected:
  // Restored once from "/a" into "dst", stopped, then worked on: an
  // uncommitted change, an untracked file and a transcript written since.
  void SetUp() override {
    RestoreTest::SetUp();
    m = archived("/a");
    auto first = restore(svc(), ctx, "dst", "main", "main", m.session_id, downloads("/a"));
    ASSERT_TRUE(first) << first.error().message();
    // The session is stopped before the worktree is changed.
    ASSERT_TRUE(svc().stop(ctx, "dst"));
    w = worktree("dst");
    transcript = fs::path(svc().claude_conv_dir("dst")) / "sess-1.jsonl";
    write_file(w / "tracked.txt", "one\ntwo\nthree, not committed\n");
    write_file(w / "mine.txt", "untracked work\n");
    write_file(transcript, std::string(kTranscript) + "{\"type\":\"assistant\"}\n");
    // Clears the first restore's requests from the log.
    storage.reset();
  }

  // folders lists every entry beside the worktree, so a leftover staging worktree shows as a
  // change.
  WorkspaceState state() {
    fs::path mirror = svc().mirror_path();
    std::string folders;
    for (const auto& e : fs::directory_iterator(w.parent_path())) folders += e.path().filename().string() + " ";
    return {read_file(w / "tracked.txt"),
            read_file(w / "mine.txt"),
            read_file(transcript),
            git(w, {"status", "--porcelain"}),
            git(mirror, {"for-each-ref", "refs/heads/"}),
            git(mirror, {"worktree", "list", "--porcelain"}),
            folders,
            git(mirror, {"for-each-ref", "refs/restore/"})};
  }

  // The artefacts of "/a" under `prefix`, `edit` given the stored copy of each.
  std::vector<protocol::RestoreDownload> copy_of_a(const std::string& prefix,
                                                   const std::function<void(const Artifact&, const fs::path&)>& edit) {
    // Copies each stored file of "/a" to `prefix`, overwriting a previous copy, and lets `edit`
    // alter it before the download list for `prefix` is built.
    for (const Artifact& a : kArtifacts) {
      fs::path to = stored(prefix, a);
      fs::copy_file(stored("/a", a), to, fs::copy_options::overwrite_existing);
      edit(a, to);
    }
    return downloads(prefix);
  }

  Manifest m;
  fs::path w;
  fs::path transcript;
};

// After each failing case the workspace must compare equal to `before` and the staging folder must
// be gone.
TEST_F(RestoreOverWorkTest, FailureLeavesTheWorkspaceAsItWas) {
  const WorkspaceState before = state();
  // XORs 64 bytes ending 56 bytes before the file's end; for a 400-byte bundle those are bytes 280
  // to 343.
  auto flip_pack_bytes = [](const fs::path& f) {
    std::string b = read_file(f);
    ASSERT_GT(b.size(), 300u);
    // Past the header, inside the pack: 64 bytes of object data.
    for (size_t i = b.size() - 120; i < b.size() - 56; i++) b[i] = static_cast<char>(b[i] ^ 0x5a);
    write_file(f, b);
  };
  struct Case {
    std::string name;
    std::string branch;
    std::function<void(const Artifact&, const fs::path&)> edit;
    std::string error;  // the start of the answer
  };
  // The corrupted bundle's commits are already in the mirror, so the failure shows that the bundle
  // is checked whole; the patch case changes a context line " one" into " uno" so it no longer
  // applies.
  const std::vector<Case> cases = {
      {"corrupted bundle whose commits the mirror holds", "main",
       [&](const Artifact& a, const fs::path& f) { if (a.key == kBundle.key) flip_pack_bytes(f); },
       "import bundle: "},
      {"bundle without the branch", "feature", [](const Artifact&, const fs::path&) {},
       R"(import bundle: branch "feature" is not in the bundle)"},
      {"corrupted patch", "main",
       [](const Artifact& a, const fs::path& f) {
         if (a.key != kPatch.key) return;
         // Context that the branch's file does not hold.
         std::string p = read_file(f);
         size_t at = p.find("\n one\n");
         ASSERT_NE(at, std::string::npos) << p;
         write_file(f, p.replace(at, 6, "\n uno\n"));
       },
       "apply patch: "},
      {"empty conversation", "main",
       [](const Artifact& a, const fs::path& f) { if (a.key == kConversation.key) write_file(f, ""); },
       "download conversation: empty body"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own prefix, "/c0", "/c1" and so on, so edits never add up.
    auto list = copy_of_a("/c" + std::to_string(n++), c.edit);
    auto r = restore(svc(), ctx, "dst", c.branch, "main", m.session_id, list);
    ASSERT_FALSE(r);
    // Only the start is fixed; the rest of the message comes from git.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(tmpdir.entries().empty());
  }
}

// A crash inside `git worktree add` leaves the folder's registration locked
// "initializing", with part of the folder or none of it: a later restore
// clears it and succeeds.
TEST_F(RestoreOverWorkTest, StaleLockedRegistrationOfTheFolderIsCleared) {
  fs::path mirror = svc().mirror_path();
  for (bool folder_left : {true, false}) {
    SCOPED_TRACE(folder_left ? "part of the folder left" : "folder gone");
    // Replaces the worktree with a fresh registration on main, locked with the reason
    // "initializing".
    fs::remove_all(w);
    git(mirror, {"worktree", "prune"});
    git(mirror, {"worktree", "add", "-q", w.string(), "main"});
    git(mirror, {"worktree", "lock", "--reason", "initializing", w.string()});
    // One run leaves the folder missing a file, the other removes it entirely.
    if (folder_left) {
      fs::remove(w / "tracked.txt");
    } else {
      fs::remove_all(w);
    }
    auto r = restore(svc(), ctx, "dst", "main", "main", m.session_id, downloads("/a"));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(svc().stop(ctx, "dst"));
    EXPECT_EQ(read_file(w / "new.txt"), "brand new\n");
    EXPECT_EQ(git(w, {"symbolic-ref", "--short", "HEAD"}), "main\n");
    std::string list = git(mirror, {"worktree", "list", "--porcelain"});
    // find equals rfind: the worktree's path is registered no more than once.
    EXPECT_EQ(list.find("worktree " + w.string() + "\n"), list.rfind("worktree " + w.string() + "\n")) << list;
    EXPECT_EQ(list.find("locked"), std::string::npos) << list;
    // No import ref is left under refs/restore/.
    EXPECT_EQ(git(mirror, {"for-each-ref", "refs/restore/"}), "");
  }
}

// A branch another workspace has checked out is never moved: its commits
// would leave every branch. The restore names that workspace and changes
// nothing.
TEST_F(RestoreOverWorkTest, ABranchAnotherWorkspaceHoldsIsRefused) {
  // The commit moves the mirror's main past the archive, so moving main back to the archived
  // commit would lose it.
  git(w, {"commit", "-q", "-am", "after the archive"});
  const std::string head = git(w, {"rev-parse", "HEAD"});
  const WorkspaceState before = state();
  // A restore of another workspace, "w3", on the branch "dst" holds.
  auto r = restore(svc(), ctx, "w3", "main", "main", m.session_id, downloads("/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(restore: branch "main" is checked out in workspace dst)");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(git(fs::path(svc().mirror_path()), {"rev-parse", "refs/heads/main"}), head);
  EXPECT_FALSE(fs::exists(worktree("w3")));
  // Refused before any download.
  EXPECT_TRUE(storage.log().empty());
}

// Two restores of one workspace at once run one after the other: both
// finish, and nothing of either is left beside the worktree.
TEST_F(RestoreOverWorkTest, TwoRestoresAtOnceLeaveOneWorktree) {
  // Each result starts as a failure, so a restore that never ran would show.
  std::vector<base::Result<std::string>> results(2, base::fail("not run"));
  {
    // The jthreads join when this scope ends, so both restores have finished before the checks.
    std::vector<std::jthread> restores;
    for (auto& result : results) {
      restores.emplace_back([&] { result = restore(svc(), ctx, "dst", "main", "main", m.session_id, downloads("/a")); });
    }
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  ASSERT_TRUE(svc().stop(ctx, "dst"));
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(w.parent_path())) folders.push_back(e.path().filename());
  std::sort(folders.begin(), folders.end());
  // Only "dst" and the archived "src" remain beside each other.
  EXPECT_EQ(folders, (std::vector<std::string>{"dst", "src"}));  // src: the archived one
  EXPECT_EQ(read_file(w / "new.txt"), "brand new\n");
  std::string list = git(fs::path(svc().mirror_path()), {"worktree", "list", "--porcelain"});
  EXPECT_EQ(list.find("/dst"), list.rfind("/dst")) << list;
  // No registration whose path holds ".dst." remains.
  EXPECT_EQ(list.find(".dst."), std::string::npos) << list;
  // The journal record is removed once the restore is done.
  EXPECT_FALSE(fs::exists(fs::path(env.root()) / "journal" / "dst.json"));
}

// After a restore over a worktree of the user's repository, that
// repository keeps no registration of the old folder: its branch is free.
TEST_F(RestoreTest, NothingStaysRegisteredInTheUsersRepository) {
  Manifest m = archived("/a");
  testsupport::TempDir user;
  testsupport::init_repo(user.path());
  fs::path w = worktree("dst");
  fs::create_directories(w.parent_path());
  // The old "dst" folder is a worktree of the user's repository on a new branch b1.
  git(user.path(), {"worktree", "add", "-q", "-b", "b1", w.string()});
  write_file(w / "mine.txt", "work of the old worktree");
  auto r = restore(svc(), ctx, "dst", "main", "main", m.session_id, downloads("/a"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(w / "new.txt"), "brand new\n");
  std::string list = git(user.path(), {"worktree", "list", "--porcelain"});
  // Searching from offset 1 skips the main worktree's entry, so no other registration remains.
  EXPECT_EQ(list.find("worktree ", 1), std::string::npos) << list;
  // Checking b1 out again elsewhere shows the branch is no longer held by the old folder.
  git(user.path(), {"worktree", "add", "-q", (user.path() / "again").string(), "b1"});
  // No hidden entry is left beside the worktree.
  for (const auto& e : fs::directory_iterator(w.parent_path())) EXPECT_NE(e.path().filename().string()[0], '.');
  list = git(fs::path(svc().mirror_path()), {"worktree", "list", "--porcelain"});
  EXPECT_EQ(list.find("locked"), std::string::npos) << list;
}

// Set in the run of FullDataRootLeavesTheWorkspaceAsItWas that the test
// starts in a private mount namespace: the small tmpfs that is the data root.
constexpr char kFullRootVariable[] = "OSTREL_TEST_FULL_DATA_ROOT";
// A 1 MiB tmpfs, smaller than the 3 MiB bundle made below.
constexpr char kFullRootSize[] = "size=1m";

// The import of a bundle larger than what is left on the data root fails;
// the workspace there is as it was.
TEST_F(RestoreTest, FullDataRootLeavesTheWorkspaceAsItWas) {
  // Unset in the outer run; the inner run has it set to the tmpfs mount point.
  const char* full_root = getenv(kFullRootVariable);
  if (!full_root) {
    // Here: the same test again, inside a mount namespace of its own.
    testsupport::TempDir mnt;
    // "-m" for a new mount namespace when running as root, "-rm" to also map the user to root in a
    // new user namespace otherwise.
    std::vector<std::string> unshare = {"unshare", geteuid() == 0 ? "-m" : "-rm"};
    base::Command probe;
    probe.argv = unshare;
    // sh receives the mount point as $0 and tries to mount the tmpfs there.
    probe.argv.insert(probe.argv.end(), {"sh", "-c", std::string("mount -t tmpfs -o ") + kFullRootSize +
                                                         " tmpfs \"$0\"", mnt.str()});
    probe.combine_output = true;
    auto probed = base::run(base::Context::with_timeout(ctx, std::chrono::seconds(30)), probe);
    // Where that cannot be done the test is skipped, not failed.
    if (!probed.ok()) {
      GTEST_SKIP() << "no private mount namespace with a tmpfs here, so no full data root: " << probed.out;
    }
    base::Command inner;
    inner.argv = unshare;
    // Mounts the tmpfs, then execs this same test binary filtered to this one test with the
    // variable set to the mount point.
    inner.argv.insert(inner.argv.end(),
                      {"sh", "-c",
                       std::string("mount -t tmpfs -o ") + kFullRootSize + " tmpfs \"$0\" && " + kFullRootVariable +
                           "=\"$0\" exec \"$1\" --gtest_filter=RestoreTest.FullDataRootLeavesTheWorkspaceAsItWas",
                       mnt.str(), fs::read_symlink("/proc/self/exe").string()});
    inner.combine_output = true;
    auto ran = base::run(base::Context::with_timeout(ctx, std::chrono::seconds(120)), inner);
    EXPECT_TRUE(ran.ok()) << ran.out;
    // The inner run must report one passed test.
    EXPECT_NE(ran.out.find("[  PASSED  ] 1 test."), std::string::npos) << ran.out;
    return;
  }

  // An archive with 3 MiB that does not compress.
  std::string noise(3 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  make_repo("big", {{"noise.bin", noise}});
  write_transcript("big", "sess-1", kTranscript);
  auto m = archive(svc(), ctx, "big", "now", uploads("/big"));
  ASSERT_TRUE(m) << m.error().message();

  // A workspace on the full data root with work in it.
  fs::path root(full_root);
  // The mirror, the worktree and the transcript's project all live on the small tmpfs.
  fs::path mirror = root / "repo.git";
  testsupport::TempDir small;
  testsupport::init_repo(small.path());
  git(root, {"init", "-q", "--bare", mirror.string()});
  // Fills the mirror's main from a small repository, which fits on the tmpfs.
  git(mirror, {"fetch", "-q", small.str(), "main:main"});
  fs::path w = root / "workspaces" / "dst";
  fs::create_directories(w.parent_path());
  git(mirror, {"worktree", "add", "-q", w.string(), "main"});
  write_file(w / "README.md", "hello\nnot committed\n");
  write_file(w / "mine.txt", "untracked work\n");
  workspace::ServiceOptions options;
  options.environment = svc().env();
  options.home = env.home();
  // A second Service on the full root, sharing the environment and home of the first.
  workspace::Service full(root.string(), options);
  // The transcript is placed where a restore of this worktree would put it, so it counts in the
  // state.
  auto dest = conversation_dest(full, w.string(), "sess-1");
  ASSERT_TRUE(dest) << dest.error().message();
  fs::path transcript = *dest;
  fs::create_directories(transcript.parent_path());
  write_file(transcript, "{\"type\":\"assistant\"}\n");
  // Joins contents, refs, registrations and status with "|" into one comparable string.
  auto state = [&] {
    return read_file(w / "README.md") + "|" + read_file(w / "mine.txt") + "|" + read_file(transcript) + "|" +
           git(mirror, {"for-each-ref"}) + "|" + git(mirror, {"worktree", "list", "--porcelain"}) + "|" +
           git(w, {"status", "--porcelain"});
  };
  const std::string before = state();

  auto st = restore(full, ctx, "dst", "main", "", "sess-1", downloads("/big"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("import bundle: ")) << st.error().message();
  EXPECT_NE(st.error().message().find("No space left on device"), std::string::npos) << st.error().message();
  EXPECT_EQ(state(), before);
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(w.parent_path())) folders.push_back(e.path().filename());
  // Only "dst" is left on the full root: nothing of the restore stays beside it.
  EXPECT_EQ(folders, std::vector<std::string>{"dst"});
  EXPECT_TRUE(tmpdir.entries().empty());
}

TEST(ConversationDest, WhereTheCodingAgentWillLook) {
  // A data root reached through a symbolic link: the coding agent sees the
  // resolved folder once the worktree exists, and so must the transcript,
  // which is placed before the worktree is made.
  testsupport::TempDir tmp;
  // "link" is a symbolic link to "real", used as the data root.
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  workspace::ServiceOptions o;
  o.environment = std::vector<std::string>{};
  o.home = (tmp.path() / "home").string();
  workspace::Service linked((tmp.path() / "link").string(), o);
  // The worktree path under the linked root; the folder does not exist yet when its transcript
  // place is computed.
  std::string w = linked.managed_worktree_path("dst");
  auto dest = conversation_dest(linked, w, "sess-1");
  ASSERT_TRUE(dest) << dest.error().message();
  // Made only after conversation_dest, as a restore does, yet the place must match what the
  // service computes once the folder exists.
  fs::create_directories(w);
  EXPECT_EQ(*dest, linked.claude_conv_dir("dst") + "/sess-1.jsonl");

  o.home = "";
  // A Service with an empty home: conversation_dest fails with the message checked below.
  workspace::Service homeless((tmp.path() / "real").string(), o);
  auto none = conversation_dest(homeless, w, "sess-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "$HOME is not defined");
}

}  // namespace
}  // namespace ostrel::snapshot
