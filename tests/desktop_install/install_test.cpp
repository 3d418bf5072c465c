// The installed app: its folder, its link and desktop entry, and the
// installed program finding the agent installed beside it, ending promptly,
// and refusing a site it cannot show.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/json.h"
#include "base/process.h"
#include "tests/desktop_support/running_app.h"
#include "tests/desktop_window/page_server.h"
#include "tests/support/support.h"

namespace desktop_install {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using testsupport::poll_until;
using testsupport::read_file;

// Generous: the sanitized app needs several seconds of CPU before its page
// reports, and a loaded two-core machine stretches that a lot.
constexpr auto kPatience = std::chrono::seconds(120);

const std::string kPage = R"(<!doctype html><title>install</title><script>
function report(k, v) {
  return fetch('/report', { method: 'POST', body: JSON.stringify({ k, v }) });
}
const call = (name, args) => ostrelDesktop.invoke(name, args).then((r) => ({ ok: r }), (e) => ({ err: e }));
(async () => {
  if (location.pathname === '/status') {
    await report('status', await call('local_status'));
    await report('list', await call('local_list_sessions'));
  } else if (location.pathname === '/hang') {
    for (let i = 0; i < 3; i++) call('local_list_sessions').then((r) => report('late', r));
    await report('asked', 1);
  } else if (location.pathname === '/signin') {
    call('connect_claude_start').then((r) => report('late', r));
    await report('asked', 1);
  }
})();
</script>)";

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

using App = desktop_support::RunningApp;
using desktop_support::children_of;

class DesktopInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = new testsupport::TempDir();
    prefix_ = dir_->path() / "prefix with space";
    base::Command install;
    install.argv = {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix_.string()};
    auto r = base::run(base::Context::background(), install);
    install_output_ = r.out + r.err;
    installed_ = r.ok();
    server_ = new desktop_window::PageServer({{"/status", kPage}, {"/hang", kPage}, {"/signin", kPage}}, {3000});
    xvfb_ = new desktop_support::Xvfb();
    for (const char* d : {"home", "config", "data", "cache", "root"}) fs::create_directories(dir_->path() / d);
    fs::create_directories(dir_->path() / "run");
    fs::permissions(dir_->path() / "run", fs::perms::owner_all);
  }

  static void TearDownTestSuite() {
    delete xvfb_;
    delete server_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_TRUE(installed_) << install_output_;
    server_->clear();
  }

  // For the tests that run the app: its display and its pages.
  static void need_window() {
    ASSERT_TRUE(server_->ok()) << server_->error();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
  }

  // The web view's helpers of an app that ended come back to this process.
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // No agent path given, so the app looks beside itself.
  static std::vector<std::string> app_env(const std::string& site) {
    auto env = desktop_support::app_env(dir_->path(), xvfb_->display(), site);
    env.push_back("LUMARIS_ROOT=" + (dir_->path() / "root").string());
    return env;
  }

  static std::unique_ptr<App> start(std::vector<std::string> env) {
    return std::make_unique<App>(std::vector<std::string>{installed_program()}, std::move(env));
  }

  static Value report(const std::string& key, App& app) {
    auto r = server_->wait_report(key, kPatience);
    EXPECT_TRUE(r) << "no report " << key << "; app said:\n" << app.err();
    if (!r) return Value();
    return Value::parse(*r);
  }

  static fs::path app_dir() { return prefix_ / "lib/lumaris"; }
  static std::string installed_program() { return (prefix_ / "bin/ostrel-desktop").string(); }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline fs::path prefix_;
  static inline bool installed_ = false;
  static inline std::string install_output_;
  static inline desktop_window::PageServer* server_ = nullptr;
  static inline desktop_support::Xvfb* xvfb_ = nullptr;
};

TEST_F(DesktopInstall, LaysOutTheAppsOwnFolderTheLinkAndTheDesktopEntry) {
  auto is_program = [](const fs::path& p) {
    return fs::is_regular_file(p) && (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
  };
  EXPECT_TRUE(is_program(app_dir() / "ostrel-desktop"));
  EXPECT_TRUE(is_program(app_dir() / "ostrel-agent"));
  EXPECT_TRUE(is_program(app_dir() / "ostrel-launch"));
  for (const char* icon : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
    EXPECT_TRUE(fs::is_regular_file(app_dir() / "icons" / icon)) << icon;
  }
  EXPECT_TRUE(fs::is_regular_file(app_dir() / ".lumaris-install"));
  // Nothing else: an update replaces the folder whole.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(app_dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lumaris-install", "icons", "ostrel-agent", "ostrel-desktop",
                                             "ostrel-launch"}));

  fs::path link = prefix_ / "bin/ostrel-desktop";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../lib/lumaris/ostrel-desktop");
  EXPECT_TRUE(fs::equivalent(link, app_dir() / "ostrel-desktop"));

  // The marker lists what the install put there.
  EXPECT_EQ(read_file(app_dir() / ".lumaris-install"),
            "This folder is Lumaris's own install folder: updates replace it whole.\nKeep nothing else in it.\n\n"
            "[files]\nicons\nicons/128x128.png\nicons/128x128@2x.png\nicons/32x32.png\nostrel-agent\n"
            "ostrel-desktop\nostrel-launch\n");

  // The prefix holds a space: the path is quoted, and the entry is valid.
  fs::path entry_path = prefix_ / "share/applications/ostrel-desktop.desktop";
  std::string entry = read_file(entry_path);
  EXPECT_NE(entry.find("\nExec=\"" + link.string() + "\" %u\n"), std::string::npos) << entry;
  base::Command validate;
  validate.argv = {"desktop-file-validate", entry_path.string()};
  auto valid = base::run(base::Context::background(), validate);
  EXPECT_TRUE(valid.ok()) << valid.out << valid.err;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ostrel;\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=ostrel-desktop\n"), std::string::npos) << entry;
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix_ / "share/icons/hicolor" / size / "apps/ostrel-desktop.png")) << size;
  }
}

// Started through its link, with no agent path given: the agent is the one
// installed beside the program, and it is stopped with the app.
TEST_F(DesktopInstall, InstalledAppStartsTheAgentInstalledBesideIt) {
  ASSERT_NO_FATAL_FAILURE(need_window());
  auto app = start(app_env("http://localhost:3000/status"));
  Value status = report("status", *app);
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["agentBundled"], true);

  Value list = report("list", *app);
  EXPECT_TRUE(list.contains("ok")) << list.dump() << "\napp said:\n" << app->err();
  std::optional<pid_t> agent;
  for (pid_t child : children_of(app->pid())) {
    std::error_code ec;
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe", ec);
    if (!ec && exe == fs::canonical(app_dir() / "ostrel-agent")) agent = child;
  }
  ASSERT_TRUE(agent) << "no agent from " << app_dir() << " among the app's children";
  app->signal(SIGTERM);
  ASSERT_TRUE(app->wait_exit(kPatience)) << app->err();
  EXPECT_TRUE(gone(*agent));
}

// Commands wait on an agent that never prints its address; the app is told
// to quit. It ends at once (well before the agent's address wait), the agent
// is killed and reaped, and none of the waiting commands starts another.
TEST_F(DesktopInstall, QuitWhileCommandsWaitOnASilentAgentEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(need_window());
  fs::path starts = dir_->path() / "silent-starts";
  fs::path silent = dir_->path() / "silent-agent";
  testsupport::write_file(silent, "#!/bin/sh\necho $$ >> '" + starts.string() + "'\nexec sleep 600\n");
  fs::permissions(silent, fs::perms::owner_all);
  auto env = app_env("http://localhost:3000/hang");
  env.push_back("LUMARIS_AGENT_BINARY=" + silent.string());
  auto app = start(env);
  report("asked", *app);
  ASSERT_TRUE(poll_until([&] { return fs::exists(starts); }, kPatience)) << app->err();
  pid_t agent = std::stoi(read_file(starts));

  app->signal(SIGTERM);
  // Bounded below the 10 s address wait that even one of the three would sit
  // out, yet with room for a sanitized exit (leak check) on a busy machine.
  ASSERT_TRUE(app->wait_exit(std::chrono::seconds(8))) << app->err();
  EXPECT_FALSE(app->exit_status()) << app->exit_status()->message();
  EXPECT_TRUE(gone(agent));
  EXPECT_EQ(read_file(starts), std::to_string(agent) + "\n");
}

// A sign-in waits for the tool's address, which never comes; the app is told
// to quit. It ends at once (well before the 45 s start wait), and the tool
// is killed and reaped.
TEST_F(DesktopInstall, QuitWhileASignInWaitsEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(need_window());
  fs::path tool_dir = dir_->path() / "sign-in";
  fs::create_directories(tool_dir);
  // The first place the app looks for the tool.
  fs::path tool = dir_->path() / "home/.local/bin/claude";
  testsupport::write_file(tool, "#!/bin/sh\nexec '" FAKE_SETUP_TOKEN "' --dir='" + tool_dir.string() +
                                    "' --mode=blank \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  auto app = start(app_env("http://localhost:3000/signin"));
  report("asked", *app);
  ASSERT_TRUE(poll_until([&] { return fs::exists(tool_dir / "pid"); }, kPatience)) << app->err();
  pid_t pid = std::stoi(read_file(tool_dir / "pid"));

  app->signal(SIGTERM);
  // Well below the 45 s start wait, with room for a sanitized exit.
  ASSERT_TRUE(app->wait_exit(std::chrono::seconds(20))) << app->err();
  EXPECT_FALSE(app->exit_status()) << app->exit_status()->message();
  EXPECT_TRUE(gone(pid));
  fs::remove(tool);
}

TEST_F(DesktopInstall, SiteItCannotShowEndsTheAppAtStart) {
  ASSERT_NO_FATAL_FAILURE(need_window());
  for (const char* site : {"https://", "https:", "localhost:3000", "not a url"}) {
    SCOPED_TRACE(site);
    auto app = start(app_env(site));
    ASSERT_TRUE(app->wait_exit(kPatience));
    ASSERT_TRUE(app->exit_status());
    EXPECT_EQ(app->exit_status()->message(), "exit status 1");
    EXPECT_TRUE(poll_until([&] { return app->err().find("error while starting Lumaris: site ") != std::string::npos; }))
        << app->err();
  }
}

}  // namespace
}  // namespace desktop_install
