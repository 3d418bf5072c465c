// Tests of checking, extracting and swapping update packages.
#include "updater/package.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "tests/support/support.h"
#include "tests/update_server/release.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;
using testsupport::TarBuilder;

// Every entry under `root`: type, content or link target, and mode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Builds a map from each path relative to `root` to its st_mode in decimal, a colon, then the
  // link target for a symbolic link or the content for a regular file (a folder gets the mode
  // alone), so comparing two snapshots catches any change of type, mode, content or target; the
  // tests use it to show that a refused or failed install left the folder as it was.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    struct stat st{};
    // lstat rather than stat records a link as a link instead of what it points at, and
    // recursive_directory_iterator does not descend through linked folders by default, so the walk
    // stays inside `root`.
    lstat(p.c_str(), &st);
    // st_mode carries the type bits as well as the permissions, so a file replaced by a folder
    // with the same permissions still changes the entry.
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) what += "link " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) what += testsupport::read_file(p);
    out[fs::relative(p, root).string()] = what;
  }
  return out;
}

// Lists the names beside `dir`, sorted so the result can be compared with a fixed vector whatever
// order the directory returns; the tests expect only "lumaris" and "package.tar.gz", which shows
// that the ".lumaris-update-" staging folder and any old tree in it were removed.
std::vector<std::string> siblings(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.parent_path())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test starts from a temporary folder holding the install folder "lumaris" with an old
// program, an old icon and a marker whose text "marker" has no [files] list.
class PackageTest : public testing::Test {
 protected:
  PackageTest() {
    install_ = dir_.path() / "lumaris";
    fs::create_directories(install_ / "icons");
    testsupport::write_file(install_ / "ostrel-desktop", "old program");
    testsupport::write_file(install_ / "icons/32x32.png", "old icon");
    testsupport::write_file(install_ / ".lumaris-install", "marker");
    archive_ = dir_.path() / "package.tar.gz";
  }

  // The StagingDir lives only for this call, so its destructor removes the staging folder, and
  // after a swap the old tree inside it, before the caller looks at the result.
  base::Status install(const TarBuilder& tar) {
    tar.write(archive_);
    auto staging = StagingDir::make(install_);
    if (!staging) return base::fail(staging.error());
    return install_archive(archive_, install_, *staging);
  }

  // Unpacks into a fresh folder and walks it as the install does.
  base::Status unpack(const TarBuilder& tar) {
    tar.write(archive_);
    // A new numbered folder for each call (unpacked-1, unpacked-2, ...) because unpack_package
    // needs an existing empty folder, and one case's leftovers must not affect the next.
    fs::path into = dir_.path() / ("unpacked-" + std::to_string(++unpacked_));
    fs::create_directories(into);
    // check_tree runs only after a successful unpack, in the same order the install uses.
    if (auto ok = unpack_package(archive_, into); !ok) return ok;
    return check_tree(into);
  }

  testsupport::TempDir dir_;
  fs::path install_;
  fs::path archive_;
  int unpacked_ = 0;
};

TEST_F(PackageTest, UnpacksFilesFoldersLinksAndLongNames) {
  // A single 120-character component cannot fit the 100-byte ustar name field even with its
  // prefix, so this member checks that a long-name header is read.
  std::string long_name = "deep/" + std::string(120, 'n') + "/file";
  // The leading "./" on the root folder and on the program must be accepted and land at the top,
  // and the hard link "copy" names its target without "./" yet must still reach the same file.
  TarBuilder()
      .dir("./")
      .file("./ostrel-desktop", "new", 0755)
      .symlink("lib/libx.so", "libx.so.1")
      .file("lib/libx.so.1", "lib")
      .hardlink("copy", "ostrel-desktop")
      .file(long_name, "x")
      .write(archive_);
  fs::path into = dir_.path() / "into";
  fs::create_directories(into);
  auto ok = unpack_package(archive_, into);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(check_tree(into));
  EXPECT_EQ(testsupport::read_file(into / "ostrel-desktop"), "new");
  EXPECT_EQ(fs::read_symlink(into / "lib/libx.so"), "libx.so.1");
  // equivalent compares device and inode, so this passes only if "copy" was made as a hard link,
  // not as a second file with the same bytes.
  EXPECT_TRUE(fs::equivalent(into / "copy", into / "ostrel-desktop"));
  EXPECT_EQ(testsupport::read_file(into / long_name), "x");

  // Plain text in place of the gzip archive must make unpacking fail, not report success with
  // nothing written.
  testsupport::write_file(archive_, "plain text, not gzip");
  EXPECT_FALSE(unpack_package(archive_, into));
}

// Each refusal names the member; where libarchive itself refuses, only the
// member is fixed, not its wording.
TEST_F(PackageTest, RefusesMembersThatReachOutside) {
  // The expected error is matched as a prefix, so the message may go on with more text, such as
  // libarchive's own wording.
  struct Case {
    TarBuilder tar;
    std::string error;  // a prefix of the error; empty: accepted
  };
  // Worked examples: from folder a/b the target "../../../x" uses two ".." to reach the root and a
  // third to leave it, so it is refused, while "../../x" ends at the root's x and is accepted;
  // "lib/l" to "../bin/../lib/x.so" resolves to lib/x.so, inside, even though it passes through
  // "..".
  const Case cases[] = {
      {TarBuilder().file("/etc/passwd", "x"), "member \"/etc/passwd\": absolute name"},
      {TarBuilder().file("../evil", "x"), "member \"../evil\": \"..\" in name"},
      {TarBuilder().file("a/../../evil", "x"), "member \"a/../../evil\": \"..\" in name"},
      {TarBuilder().fifo("dev"), "member \"dev\": unsupported type"},
      {TarBuilder().symlink("l", "/etc"), "member \"l\": symbolic link outside the package"},
      {TarBuilder().symlink("l", ".."), "member \"l\": symbolic link outside the package"},
      {TarBuilder().symlink("a/b/l", "../../../x"), "member \"a/b/l\": symbolic link outside the package"},
      {TarBuilder().symlink("a/b/l", "../../x"), ""},
      {TarBuilder().symlink("lib/l", "../bin/../lib/x.so"), ""},
      // A link that points at the root through another link: fine by name,
      // outside once resolved.
      {TarBuilder().symlink("d/up", "..").symlink("x", "d/up/.."),
       "member \"x\": symbolic link outside the package"},
      {TarBuilder().symlink("l", "sub").file("l/file", "x"), "member \"l/file\": "},
      {TarBuilder().file("l/file", "x").symlink("l", "sub"), "member \"l\": "},
      {TarBuilder().hardlink("h", "/etc/shadow"), "member \"h\": hard link outside the package"},
      {TarBuilder().hardlink("h", "../x"), "member \"h\": hard link outside the package"},
      // An old-GNU header has no name prefix: read as ustar, the link below
      // would sit four folders deep and stay inside.
      {TarBuilder().oldgnu_symlink("lnk", "../../../../OUT", "a/b/c/d"),
       "member \"lnk\": symbolic link outside the package"},
  };
  for (const auto& c : cases) {
    auto r = unpack(c.tar);
    // An accepted case yields "", so if such a case fails, EXPECT_EQ prints the whole message.
    std::string got = r ? "" : r.error().message();
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.error)) << got << "\nwanted: " << c.error;
    }
  }
  // Besides the messages, neither escape may have left a file in the test folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "OUT"));
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
}

// The package adds a program and a link and drops nothing; afterwards the marker lists every entry
// but itself in byte order, folders and their contents alike, and the old tree is gone with the
// staging folder.
TEST_F(PackageTest, InstallSwapsTheFolderInWholeAndKeepsTheMarker) {
  auto r = install(TarBuilder()
                       .file("ostrel-desktop", "new program", 0755)
                       .file("ostrel-agent", "agent", 0755)
                       .file("icons/32x32.png", "new icon")
                       .symlink("current", "ostrel-desktop"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testsupport::read_file(install_ / "ostrel-desktop"), "new program");
  EXPECT_EQ(testsupport::read_file(install_ / "icons/32x32.png"), "new icon");
  // The package gave the agent 0755, so the installed copy must be executable by its owner.
  EXPECT_EQ(fs::status(install_ / "ostrel-agent").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(install_ / "current"), "ostrel-desktop");
  // The marker now lists what this package brought.
  EXPECT_EQ(testsupport::read_file(install_ / ".lumaris-install"),
            "This folder is Lumaris's own install folder: updates replace it whole.\n"
            "Keep nothing else in it.\n\n[files]\ncurrent\nicons\nicons/32x32.png\nostrel-agent\nostrel-desktop\n");
  EXPECT_EQ(siblings(install_), (std::vector<std::string>{"lumaris", "package.tar.gz"}));
}

// Whatever the package says: programs 0755, other files 0644, folders 0755.
TEST_F(PackageTest, InstallGivesInstallModes) {
  // Package modes 0700 and 06777 both become 0755, 0666 and 0600 become 0644, and the folder "lib"
  // given 0777 becomes 0755; "icons" has no folder member of its own and still gets 0755.
  auto r = install(TarBuilder()
                       .file("ostrel-desktop", "p", 0700)
                       .file("ostrel-agent", "a", 06777)
                       .file("icons/32x32.png", "i", 0666)
                       .file("notes", "n", 0600)
                       .dir("lib", 0777));
  ASSERT_TRUE(r) << r.error().message();
  auto mode = [&](const char* name) {
    struct stat st{};
    lstat((install_ / name).c_str(), &st);
    // Masking with 07777 keeps the setuid, setgid and sticky bits, so 06777 passing its setuid or
    // setgid bits through would show here.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("ostrel-desktop"), 0755u);
  EXPECT_EQ(mode("ostrel-agent"), 0755u);
  EXPECT_EQ(mode("icons/32x32.png"), 0644u);
  EXPECT_EQ(mode("notes"), 0644u);
  EXPECT_EQ(mode("icons"), 0755u);
  EXPECT_EQ(mode("lib"), 0755u);
}

// What counts as the user's is what neither the install nor an update put
// there: a release may drop or rename its own files, in a folder whose
// marker lists them and in one whose marker predates the list.
TEST_F(PackageTest, ReleaseMayDropItsOwnFilesButNotTheUsers) {
  // This package leaves out the icon, so in each accepted case the whole "icons" folder must be
  // gone after the swap.
  const TarBuilder drops_icon = TarBuilder().file("ostrel-desktop", "new program", 0755).file("ostrel-agent", "a", 0755);
  // The list names lib/old.so, so in the first case that file counts as the app's own and may be
  // dropped even though this package no longer brings it.
  const std::string listed =
      "This folder is Lumaris's own install folder: updates replace it whole.\nKeep nothing else in it.\n\n"
      "[files]\nicons\nicons/32x32.png\nostrel-desktop\nlib\nlib/old.so\n";
  struct Case {
    std::string name;
    std::string marker;
    std::vector<std::string> extra;  // made before the update
    std::string foreign;             // the entry refused; empty: accepted
  };
  // Listing "icons" does not cover new files in it: "icons/mine.png" is still refused; with the
  // marker "marker" or an empty one there is no list, so the icon counts as what the first install
  // laid out.
  const Case cases[] = {
      {"listed marker, own files dropped", listed, {"lib/old.so"}, ""},
      {"listed marker, the user's file", listed, {"notes.txt"}, "notes.txt"},
      {"listed marker, the user's file in an own folder", listed, {"icons/mine.png"}, "icons/mine.png"},
      {"marker before the list, first install's icon dropped", "marker", {}, ""},
      {"empty marker, first install's icon dropped", "", {}, ""},
      {"marker before the list, the user's file", "marker", {"notes.txt"}, "notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the folder, because an accepted case has swapped the tree and rewritten
    // the marker.
    fs::remove_all(install_);
    fs::create_directories(install_ / "icons");
    testsupport::write_file(install_ / "ostrel-desktop", "old program");
    testsupport::write_file(install_ / "icons/32x32.png", "old icon");
    testsupport::write_file(install_ / ".lumaris-install", c.marker);
    for (const auto& e : c.extra) {
      fs::create_directories((install_ / e).parent_path());
      testsupport::write_file(install_ / e, "x");
    }
    auto before = snapshot(install_);
    auto r = install(drops_icon);
    if (c.foreign.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_FALSE(fs::exists(install_ / "icons"));
      EXPECT_EQ(testsupport::read_file(install_ / "ostrel-desktop"), "new program");
    } else {
      ASSERT_FALSE(r);
      // The sentinel lets a caller tell this refusal, which reinstalling mends, from any other
      // failure.
      EXPECT_TRUE(r.error().is(not_own_folder()));
      EXPECT_EQ(r.error().message(), "the app is not in an install folder of its own: " + install_.string() +
                                         " holds \"" + c.foreign +
                                         "\", which neither the install nor an update put there");
      EXPECT_EQ(snapshot(install_), before);
    }
    // The staging folder is removed whether the install was accepted or refused.
    EXPECT_EQ(siblings(install_), (std::vector<std::string>{"lumaris", "package.tar.gz"}));
  }
}

// The user's other programs beside the app, or a folder that was never an
// install: nothing is replaced, nothing removed.
TEST_F(PackageTest, FolderThatIsNotTheAppsOwnIsLeftByteForByte) {
  const TarBuilder package = TarBuilder()
                                 .file("ostrel-desktop", "new program", 0755)
                                 .file("icons/32x32.png", "new icon");
  // With the marker present, the message goes on with the foreign name; with it removed, the
  // message is this prefix alone.
  const std::string refused = "the app is not in an install folder of its own: " + install_.string();
  for (const char* foreign : {"other-program", "icons/other.png"}) {
    SCOPED_TRACE(foreign);
    testsupport::write_file(install_ / foreign, "the user's");
    auto before = snapshot(install_);
    auto r = install(package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused + " holds \"" + foreign + "\", which neither the install nor an update put there");
    EXPECT_EQ(snapshot(install_), before);
    EXPECT_EQ(siblings(install_), (std::vector<std::string>{"lumaris", "package.tar.gz"}));
    // Removing the foreign file keeps each iteration to its own single foreign entry.
    fs::remove(install_ / foreign);
  }
  // Without the marker the folder is not the app's own at all, which is refused before anything
  // else is looked at.
  fs::remove(install_ / ".lumaris-install");
  auto before = snapshot(install_);
  auto r = install(package);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), refused);
  EXPECT_EQ(snapshot(install_), before);
}

TEST_F(PackageTest, StagingNeedsAnAbsoluteInstallFolder) {
  // An empty path, the relative "lumaris" and "/", which has no folder beside it, are all refused;
  // the trailing "/" on the next line must still place staging beside "lumaris", not inside it.
  for (const char* bad : {"", "lumaris", "/"}) EXPECT_FALSE(StagingDir::make(bad)) << bad;
  auto staging = StagingDir::make(install_.string() + "/");
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->path().parent_path(), dir_.path());
  EXPECT_TRUE(staging->path().filename().string().starts_with(".lumaris-update-"));
}

TEST_F(PackageTest, FailedInstallLeavesTheFolderAsItWas) {
  auto before = snapshot(install_);
  // The first and third packages write a good file before the bad member, so the refusal comes
  // after staging already holds part of the new tree; the second would write through a link; the
  // fourth has a name holding a newline.
  const TarBuilder bad[] = {
      TarBuilder().file("ostrel-desktop", "new").file("../evil", "x"),
      TarBuilder().symlink("out", "/tmp").file("out/evil", "x"),
      TarBuilder().file("ostrel-desktop", "new").fifo("pipe"),
      TarBuilder().file("ostrel-desktop", "new").file("two\nlines", "x"),
  };
  for (const auto& tar : bad) {
    EXPECT_FALSE(install(tar));
    EXPECT_EQ(snapshot(install_), before);
    EXPECT_EQ(siblings(install_), (std::vector<std::string>{"lumaris", "package.tar.gz"}));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));

  // An archive that tar itself cannot extract fully (truncated data).
  TarBuilder().file("ostrel-desktop", std::string(5000, 'n')).write(archive_);
  std::string gz = testsupport::read_file(archive_);
  testsupport::write_file(archive_, gz.substr(0, gz.size() / 2));
  auto staging = StagingDir::make(install_);
  ASSERT_TRUE(staging);
  EXPECT_FALSE(install_archive(archive_, install_, *staging));
  EXPECT_EQ(snapshot(install_), before);
}

}  // namespace
}  // namespace ostrel::updater
