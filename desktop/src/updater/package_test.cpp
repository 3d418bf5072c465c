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
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    struct stat st{};
    lstat(p.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) what += "link " + fs::read_symlink(p).string();
    else if (S_ISREG(st.st_mode)) what += testsupport::read_file(p);
    out[fs::relative(p, root).string()] = what;
  }
  return out;
}

std::vector<std::string> siblings(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.parent_path())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PackageTest : public testing::Test {
 protected:
  PackageTest() {
    install_ = dir_.path() / "lumaris";
    fs::create_directories(install_ / "icons");
    testsupport::write_file(install_ / "ostrel-desktop", "old program");
    testsupport::write_file(install_ / "icons/32x32.png", "old icon");
    archive_ = dir_.path() / "package.tar.gz";
  }

  base::Status install(const TarBuilder& tar) {
    tar.write(archive_);
    auto staging = StagingDir::make(install_);
    if (!staging) return base::fail(staging.error());
    return install_archive(archive_, install_, *staging);
  }

  testsupport::TempDir dir_;
  fs::path install_;
  fs::path archive_;
};

TEST_F(PackageTest, ListsMembersWithLongNames) {
  std::string long_name = "deep/" + std::string(120, 'n') + "/file";
  TarBuilder()
      .dir("./")
      .file("./ostrel-desktop", "new", 0755)
      .symlink("lib/libx.so", "libx.so.1")
      .hardlink("copy", "ostrel-desktop")
      .file(long_name, "x")
      .write(archive_);
  auto m = list_members(archive_);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 5u);
  EXPECT_EQ((*m)[1].name, "./ostrel-desktop");
  EXPECT_EQ((*m)[1].type, Member::Type::kFile);
  EXPECT_EQ((*m)[2].type, Member::Type::kSymlink);
  EXPECT_EQ((*m)[2].link, "libx.so.1");
  EXPECT_EQ((*m)[3].type, Member::Type::kHardlink);
  EXPECT_EQ((*m)[4].name, long_name);
  EXPECT_TRUE(check_members(*m));

  testsupport::write_file(archive_, "plain text, not gzip");
  EXPECT_FALSE(list_members(archive_));
}

TEST_F(PackageTest, RefusesMembersThatReachOutside) {
  struct Case {
    std::vector<Member> members;
    std::string error;  // empty: accepted
  };
  using T = Member::Type;
  const Case cases[] = {
      {{{"/etc/passwd", T::kFile, ""}}, "member \"/etc/passwd\": absolute name"},
      {{{"../evil", T::kFile, ""}}, "member \"../evil\": \"..\" in name"},
      {{{"a/../../evil", T::kFile, ""}}, "member \"a/../../evil\": \"..\" in name"},
      {{{"dev", T::kOther, ""}}, "member \"dev\": unsupported type"},
      {{{"l", T::kSymlink, "/etc"}}, "member \"l\": symbolic link outside the package"},
      {{{"l", T::kSymlink, ".."}}, "member \"l\": symbolic link outside the package"},
      {{{"a/b/l", T::kSymlink, "../../../x"}}, "member \"a/b/l\": symbolic link outside the package"},
      {{{"a/b/l", T::kSymlink, "../../x"}}, ""},
      {{{"lib/l", T::kSymlink, "../bin/../lib/x.so"}}, ""},
      // A link that points at the root through another link, then a member
      // written through it.
      {{{"d/up", T::kSymlink, ".."}, {"x", T::kSymlink, "d/up/.."}},
       "member \"x\": symbolic link through another link"},
      {{{"l", T::kSymlink, "sub"}, {"l/file", T::kFile, ""}}, "member \"l/file\": goes through a symbolic link"},
      {{{"l/file", T::kFile, ""}, {"l", T::kSymlink, "sub"}}, "member \"l/file\": goes through a symbolic link"},
      {{{"h", T::kHardlink, "/etc/shadow"}}, "member \"h\": hard link outside the package"},
      {{{"h", T::kHardlink, "../x"}}, "member \"h\": hard link outside the package"},
      {{{"l", T::kSymlink, "x"}, {"h", T::kHardlink, "l"}}, "member \"h\": hard link through a symbolic link"},
  };
  for (const auto& c : cases) {
    auto r = check_members(c.members);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.members[0].name;
  }
}

TEST_F(PackageTest, InstallSwapsTheFolderInWhole) {
  auto r = install(TarBuilder()
                       .file("ostrel-desktop", "new program", 0755)
                       .file("ostrel-agent", "agent", 0755)
                       .symlink("current", "ostrel-desktop"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testsupport::read_file(install_ / "ostrel-desktop"), "new program");
  EXPECT_EQ(fs::status(install_ / "ostrel-agent").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(install_ / "current"), "ostrel-desktop");
  EXPECT_FALSE(fs::exists(install_ / "icons"));  // the old tree is gone, not merged
  EXPECT_EQ(siblings(install_), (std::vector<std::string>{"lumaris", "package.tar.gz"}));
}

TEST_F(PackageTest, StagingNeedsAnAbsoluteInstallFolder) {
  for (const char* bad : {"", "lumaris", "/"}) EXPECT_FALSE(StagingDir::make(bad)) << bad;
  auto staging = StagingDir::make(install_.string() + "/");
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->path().parent_path(), dir_.path());
  EXPECT_TRUE(staging->path().filename().string().starts_with(".lumaris-update-"));
}

TEST_F(PackageTest, FailedInstallLeavesTheFolderAsItWas) {
  auto before = snapshot(install_);
  const TarBuilder bad[] = {
      TarBuilder().file("ostrel-desktop", "new").file("../evil", "x"),
      TarBuilder().symlink("out", "/tmp").file("out/evil", "x"),
      TarBuilder().file("ostrel-desktop", "new").fifo("pipe"),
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
