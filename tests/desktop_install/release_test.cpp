// The README's release recipe, run as it stands in an overlay of the test
// tree (in_overlay.sh), with only its server and tree set: the release it
// makes is taken by an installed 0.2.0 app configured the same way, which
// after a restart runs the new program, still checks for updates, fetches
// nothing more for the same release, and takes a later release that drops
// one of the app's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/process.h"
#include "tests/desktop_support/running_app.h"
#include "tests/desktop_window/x_window.h"
#include "tests/support/support.h"
#include "tests/update_server/update_server.h"

namespace desktop_release {
namespace {

namespace fs = std::filesystem;
using testsupport::poll_until;
using testsupport::read_file;

// The sanitized app needs several seconds before its first check, which
// comes 10 s after start; a loaded machine stretches both.
constexpr auto kPatience = std::chrono::seconds(180);

// Runs `script` with bash in `dir`, stopping at the first failing command.
void sh(const std::string& script, const fs::path& dir) {
  base::Command c;
  c.argv = {"bash", "-euo", "pipefail", "-c", script};
  c.dir = dir.string();
  auto r = base::run(base::Context::background(), c);
  ASSERT_TRUE(r.ok()) << script << "\n" << r.out << r.err;
}

// The README's block between the release markers, without its fences.
std::string readme_recipe() {
  std::string readme = read_file(fs::path(LUMARIS_SOURCE_DIR) / "README.md");
  const std::string begin = "<!-- release-recipe:begin -->\n", end = "<!-- release-recipe:end -->";
  size_t from = readme.find(begin), to = readme.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  std::string block, text = readme.substr(from + begin.size(), to - from - begin.size());
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.starts_with("```")) block += line;
  }
  return block;
}

// Sets the block's setting `name` (a line "name=...") to `value`.
bool set_setting(std::string& block, const std::string& name, const std::string& value) {
  size_t at = block.starts_with(name + "=") ? 0 : block.find("\n" + name + "=");
  if (at == std::string::npos) return false;
  if (at != 0) at++;
  block.replace(at, block.find('\n', at) - at, name + "='" + value + "'");
  return true;
}

bool same_file(const fs::path& a, const fs::path& b) { return read_file(a) == read_file(b); }

TEST(Release, MadeAsTheReadmeSaysItUpdatesAnInstalledAppThatThenUpdatesAgain) {
  if (!std::getenv("LUMARIS_IN_OVERLAY")) GTEST_SKIP() << "runs in the tree's overlay (in_overlay.sh) only";
  const fs::path src = LUMARIS_SOURCE_DIR, build = BUILD_DIR;
  testsupport::TempDir dir;
  const fs::path prefix = dir.path() / "installed";
  testsupport::UpdateServer server;
  const std::string base_url = server.url("/lumaris");
  const std::string manifest = "/lumaris/latest.json";

  // The release, made by the README's block.
  std::string block = readme_recipe();
  ASSERT_FALSE(block.empty()) << "no release recipe in README.md";
  ASSERT_TRUE(block.starts_with("version=0.3.0\n")) << block;
  ASSERT_TRUE(set_setting(block, "base_url", base_url)) << block;
  ASSERT_TRUE(set_setting(block, "tree", build.string())) << block;
  ASSERT_NO_FATAL_FAILURE(sh(block, src));
  const std::string package = "lumaris-0.3.0-linux-x86_64.tar.gz";
  server.set(manifest, {200, read_file(src / "latest.json"), false});
  server.set("/lumaris/" + package, {200, read_file(src / package), false});
  fs::path release = dir.path() / "release";
  ASSERT_NO_FATAL_FAILURE(sh("mkdir release && tar -C release -xzf '" + (src / package).string() + "'", dir.path()));

  // The installed 0.2.0, configured with the same server and key.
  ASSERT_NO_FATAL_FAILURE(
      sh("cmake -S . -B '" + build.string() + "' -DLUMARIS_VERSION=0.2.0 -DLUMARIS_UPDATE_ENDPOINT='" + base_url +
             "/latest.json' -DLUMARIS_UPDATE_PUBKEY=\"$(base64 -w0 release.pub)\" >/dev/null\n"
             "cmake --build '" + build.string() + "' --target ostrel-desktop ostrel-agent >/dev/null\n"
             "cmake --install '" + build.string() + "' --prefix '" + prefix.string() + "' >/dev/null",
         src));
  const fs::path app_dir = prefix / "lib/lumaris";
  ASSERT_FALSE(same_file(app_dir / "ostrel-desktop", release / "ostrel-desktop"));

  desktop_support::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  for (const char* d : {"home", "config", "data", "cache"}) fs::create_directories(dir.path() / d);
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  // A site that answers nothing: the window only has to be there.
  auto env = desktop_support::app_env(dir.path(), xvfb.display(), "http://127.0.0.1:1/");
  env.push_back("LUMARIS_ROOT=" + (dir.path() / "root").string());
  auto x = desktop_window::XConnection::open(xvfb.display());
  ASSERT_TRUE(x);
  const std::vector<std::string> program = {(prefix / "bin/ostrel-desktop").string()};

  // The quiet check after start installs the release and asks to restart.
  {
    desktop_support::RunningApp app(program, env);
    ASSERT_TRUE(poll_until([&] { return x->find("Update ready").has_value(); }, kPatience)) << app.err();
    EXPECT_TRUE(same_file(app_dir / "ostrel-desktop", release / "ostrel-desktop"));
    EXPECT_TRUE(same_file(app_dir / "ostrel-agent", release / "ostrel-agent"));
  }

  // Started again: the new program runs and checks the same server; the
  // same release is nothing new.
  {
    int asked = server.hits(manifest);
    desktop_support::RunningApp app(program, env);
    ASSERT_TRUE(poll_until([&] { return server.hits(manifest) > asked; }, kPatience)) << app.err();
    EXPECT_TRUE(same_file(fs::path("/proc") / std::to_string(app.pid()) / "exe", release / "ostrel-desktop"));
    app.stop();
    EXPECT_EQ(server.hits("/lumaris/" + package), 1);
    EXPECT_EQ(app.err().find("update check failed"), std::string::npos) << app.err();
  }

  // A later release made the same way without one of the app's icons.
  std::string later = readme_recipe();
  ASSERT_TRUE(set_setting(later, "version", "0.4.0"));
  ASSERT_TRUE(set_setting(later, "base_url", base_url));
  ASSERT_TRUE(set_setting(later, "tree", build.string()));
  ASSERT_NO_FATAL_FAILURE(sh("sed -i 's/ 128x128@2x.png)/)/' desktop/CMakeLists.txt\n" + later, src));
  const std::string later_package = "lumaris-0.4.0-linux-x86_64.tar.gz";
  server.set(manifest, {200, read_file(src / "latest.json"), false});
  server.set("/lumaris/" + later_package, {200, read_file(src / later_package), false});
  {
    desktop_support::RunningApp app(program, env);
    ASSERT_TRUE(poll_until([&] { return x->find("Update ready").has_value(); }, kPatience)) << app.err();
    EXPECT_FALSE(fs::exists(app_dir / "icons/128x128@2x.png"));
    EXPECT_TRUE(fs::exists(app_dir / "icons/32x32.png"));
    EXPECT_EQ(read_file(app_dir / ".lumaris-install").find("128x128@2x"), std::string::npos);
  }
  EXPECT_EQ(server.hits("/lumaris/" + later_package), 1);
}

}  // namespace
}  // namespace desktop_release
