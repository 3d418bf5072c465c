// Tests of update checks against a local update server, their schedule and the restart.
#include "updater/updater.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "base/json.h"
#include "base/context.h"
#include "base/process.h"

#include "tests/support/support.h"
#include "tests/update_server/release.h"
#include "tests/update_server/update_server.h"
#include "updater/restart.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::poll_until;
using testsupport::TarBuilder;
using testsupport::UpdateServer;

const std::string kReady020 =
    "Lumaris 0.3.0 is installed. Restart now to start using it?\n\nLocal sessions keep running "
    "and reconnect after the restart.";

// Records what the checks show; nothing is answered unless a test says so.
class FakeUi : public UpdateUi {
 public:
  // kind is "info", "error" or "ask <confirm>/<cancel>", so one comparison checks the dialog type
  // and its button labels.
  struct Shown {
    std::string kind, title, text;
  };
  void message(Kind kind, const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    shown_.push_back({kind == Kind::kError ? "error" : "info", title, text});
  }
  void ask(const std::string& title, const std::string& text, const std::string& confirm,
           const std::string& cancel, std::function<void()> on_confirm) override {
    std::lock_guard lock(mu_);
    shown_.push_back({"ask " + confirm + "/" + cancel, title, text});
    // Only the latest question's callback is kept; press_confirm answers that one.
    confirm_ = std::move(on_confirm);
  }
  // Restarts are only counted; no process is started again.
  void restart() override { restarts_++; }

  std::vector<Shown> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  void press_confirm() {
    std::lock_guard lock(mu_);
    // The callback reaches restart(), which does not take mu_, so holding the lock here does not
    // block it.
    confirm_();
  }
  std::atomic<int> restarts_{0};

 private:
  std::mutex mu_;
  std::vector<Shown> shown_;
  std::function<void()> confirm_;
};

// Lets EXPECT_EQ compare dialogs field by field; PrintTo below prints them when a check fails.
bool operator==(const FakeUi::Shown& a, const FakeUi::Shown& b) {
  return a.kind == b.kind && a.title == b.title && a.text == b.text;
}
void PrintTo(const FakeUi::Shown& s, std::ostream* os) { *os << s.kind << " | " << s.title << " | " << s.text; }

class UpdaterTest : public testing::Test {
 protected:
  // Keeps requests to the local server off any proxy set in the environment.
  static void SetUpTestSuite() { setenv("no_proxy", "127.0.0.1", 1); }

  UpdaterTest() {
    // The install folder holds the old program and the .lumaris-install marker; the own-folder
    // check fails without the marker, as a failure case below shows.
    install_ = dir_.path() / "lumaris";
    fs::create_directories(install_);
    testsupport::write_file(install_ / "ostrel-desktop", "old program");
    testsupport::write_file(install_ / ".lumaris-install", "marker");
    // The default package has one executable, which replaces the old program's content.
    package_ = package(TarBuilder().file("ostrel-desktop", "new program", 0755));
  }

  // Builds the archive in a scratch folder and returns its bytes for the server to serve.
  static std::string package(const TarBuilder& tar) {
    testsupport::TempDir tmp;
    tar.write(tmp.path() / "p.tar.gz");
    return testsupport::read_file(tmp.path() / "p.tar.gz");
  }

  UpdaterOptions options() {
    UpdaterOptions o;
    // Each Updater gets a fresh set; running version 0.2.0 is what every case compares against.
    o.endpoint = server_.url("/lumaris/latest.json");
    o.public_key = key_.public_key_config();
    o.running_version = "0.2.0";
    o.platform = "linux-x86_64";
    o.install_dir = install_;
    o.http.connect_timeout = 5s;
    // With a 1 MiB limit, a body one byte larger fails the package limit; manifest_limit keeps its
    // 1 MiB default.
    o.package_limit = 1 << 20;
    // Failure lines are collected under mu_, since a check may run on another thread.
    o.error_line = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    return o;
  }

  // Serves a manifest for `version` whose entry points at `package_bytes`.
  void serve_release(const std::string& version, const std::string& package_bytes,
                     const std::string& signature, const std::string& platform = "linux-x86_64",
                     bool stall = false) {
    // notes and pub_date are never read by the updater, which takes only version and platforms.
    base::json::Value m = {{"version", version}, {"notes", "n"}, {"pub_date", "2026-01-01T00:00:00Z"}};
    m["platforms"][platform] = {{"url", server_.url("/pkg.tar.gz")}, {"signature", signature}};
    server_.set("/lumaris/latest.json", {200, m.dump(), false});
    // With stall set, the server holds the package response until it releases it.
    server_.set("/pkg.tar.gz", {200, package_bytes, stall});
  }
  void serve_release(const std::string& version) {
    // Serves the default package with a correct signature from key_.
    serve_release(version, package_, key_.signature(package_));
  }

  // A quiet check of `u` on a thread of its own, returned once it is in a
  // package download that stalls until the server lets it go.
  std::future<void> quiet_check_in_a_stalled_download(Updater& u) {
    serve_release("0.3.0", package_, key_.signature(package_), "linux-x86_64", /*stall=*/true);
    // The check runs on another thread so the test can act while it holds the permit.
    auto check = std::async(std::launch::async, [&u] { u.check(false); });
    // One package request means the manifest was read and the check is now blocked inside the
    // download.
    EXPECT_TRUE(poll_until([&] { return server_.hits("/pkg.tar.gz") == 1; }));
    return check;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string installed_program() { return testsupport::read_file(install_ / "ostrel-desktop"); }

  testsupport::TempDir dir_;
  fs::path install_;
  std::string package_;
  testsupport::SigningKey key_;
  UpdateServer server_;
  UpdateState state_;
  FakeUi ui_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(UpdaterTest, NothingNewer) {
  struct Case {
    std::optional<std::string> version;  // nullopt: status 204
  };
  // 204, the same version, its own pre-release and an older one all count as nothing newer.
  const Case cases[] = {{std::nullopt}, {"0.2.0"}, {"0.2.0-rc.1"}, {"0.1.9"}};
  for (const auto& c : cases) {
    if (c.version) serve_release(*c.version);
    else server_.set("/lumaris/latest.json", {204, "", false});
    // Every Updater shares state_; nothing gets installed, so each check asks the server again.
    Updater quiet(options(), state_, ui_);
    size_t shown = ui_.shown().size();
    quiet.check(false);
    // A quiet check that finds nothing shows nothing and writes no line.
    EXPECT_EQ(ui_.shown().size(), shown);
    EXPECT_TRUE(lines().empty());
    quiet.check_now();
    EXPECT_EQ(ui_.shown().back(),
              (FakeUi::Shown{"info", "You're up to date", "Lumaris 0.2.0 is the latest version."}));
  }
  // No case got as far as fetching the package.
  EXPECT_EQ(server_.hits("/pkg.tar.gz"), 0);
  EXPECT_EQ(server_.accept_header("/lumaris/latest.json"), "application/json");
  EXPECT_EQ(installed_program(), "old program");
}

TEST_F(UpdaterTest, NewerReleaseIsInstalledOnceAndRestartIsAsked) {
  serve_release("0.10.0");  // newer than 0.2.0 by number, not by text
  Updater u(options(), state_, ui_);
  u.check(false);  // a quiet check still asks to restart
  ASSERT_EQ(ui_.shown().size(), 1u);
  EXPECT_EQ(ui_.shown()[0].kind, "ask Restart/Later");
  EXPECT_EQ(ui_.shown()[0].title, "Update ready");
  // Fifteen characters: "Lumaris " (8), then "0.10.0" (6), then the space after it.
  EXPECT_EQ(ui_.shown()[0].text.substr(0, 15), "Lumaris 0.10.0 ");
  EXPECT_EQ(installed_program(), "new program");
  // The recorded version is the manifest's text.
  EXPECT_EQ(state_.installed(), "0.10.0");
  EXPECT_EQ(server_.accept_header("/pkg.tar.gz"), "application/octet-stream");
  EXPECT_EQ(ui_.restarts_, 0);
  // Confirming runs the saved callback, which calls restart().
  ui_.press_confirm();
  EXPECT_EQ(ui_.restarts_, 1);

  // Afterwards: quiet checks do nothing at all; an interactive one asks again
  // at once; neither asks the server.
  int manifest_hits = server_.hits("/lumaris/latest.json");
  u.check(false);
  EXPECT_EQ(ui_.shown().size(), 1u);
  u.check_now();
  ASSERT_EQ(ui_.shown().size(), 2u);
  EXPECT_EQ(ui_.shown()[1], ui_.shown()[0]);
  // Neither later check reached the manifest.
  EXPECT_EQ(server_.hits("/lumaris/latest.json"), manifest_hits);
  EXPECT_TRUE(lines().empty());
}

TEST_F(UpdaterTest, FailuresAreReportedAndInstallNothing) {
  // A second key, used to sign with something other than the configured key.
  testsupport::SigningKey other;
  std::string traversal = package(TarBuilder().file("ostrel-desktop", "new").file("../evil", "x"));
  // One byte over the 1 MiB package_limit set in options().
  std::string big = std::string((1 << 20) + 1, 'p');
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string error;
    bool folder = false;  // the failure a reinstall mends: the dialog says so
  };
  // Order matters: the marker case moves the marker out of the folder, and the case after it puts
  // the marker back.
  const Case cases[] = {
      {"no platform entry", [&] { serve_release("0.3.0", package_, key_.signature(package_), "macos-aarch64"); },
       "release 0.3.0 has no package for linux-x86_64"},
      {"server error", [&] { server_.set("/lumaris/latest.json", {500, "oops", false}); },
       "fetch manifest: status 500"},
      {"not json", [&] { server_.set("/lumaris/latest.json", {200, "<html>", false}); },
       "read manifest: not a JSON object"},
      {"package missing", [&] { serve_release("0.3.0"); server_.set("/pkg.tar.gz", {404, "", false}); },
       "download package: status 404"},
      {"signed by another key", [&] { serve_release("0.3.0", package_, other.signature(package_)); },
       "verify signature: made with another key than the configured one"},
      {"package changed", [&] { serve_release("0.3.0", package_ + "x", key_.signature(package_)); },
       "verify signature: the package does not match its signature"},
      {"member outside", [&] { serve_release("0.3.0", traversal, key_.signature(traversal)); },
       "check package: member \"../evil\": \"..\" in name"},
      // Refused before the signature is looked at, nothing more kept.
      {"manifest too large",
       [&] { server_.set("/lumaris/latest.json", {200, "{\"version\":\"0.3.0\"," + std::string(2 << 20, ' ') + "}", false}); },
       "fetch manifest: the manifest is larger than 1 MiB"},
      {"package too large",
       [&] { serve_release("0.3.0", big, key_.signature(big)); },
       "download package: the package is larger than 1 MiB"},
      {"no install marker",
       [&] {
         serve_release("0.3.0");
         // The marker goes beside the install folder so that the next case can restore it.
         fs::rename(install_ / ".lumaris-install", dir_.path() / "marker");
       },
       "the app is not in an install folder of its own: " + install_.string(), true},
      // Last: the user's file stays for the checks after the loop.
      {"foreign file in the install folder",
       [&] {
         serve_release("0.3.0");
         fs::rename(dir_.path() / "marker", install_ / ".lumaris-install");
         testsupport::write_file(install_ / "other-program", "the user's");
       },
       "the app is not in an install folder of its own: " + install_.string() +
           " holds \"other-program\", which neither the install nor an update put there",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    // Lines from earlier cases are dropped; each case expects only its own.
    lines_.clear();
    Updater u(options(), state_, ui_);
    // A quiet failure writes exactly one line and adds no dialog; earlier cases may have left
    // error dialogs behind.
    u.check(false);
    EXPECT_EQ(lines(), std::vector<std::string>{"update check failed: " + c.error});
    EXPECT_TRUE(ui_.shown().empty() || ui_.shown().back().kind == "error");
    size_t shown = ui_.shown().size();
    // Nothing is installed, so the interactive check tries again and fails the same way, now with
    // a dialog.
    u.check_now();
    ASSERT_EQ(ui_.shown().size(), shown + 1);
    EXPECT_EQ(ui_.shown().back(),
              (FakeUi::Shown{"error", "Update failed",
                             "Lumaris could not update.\n\n" + c.error +
                                 (c.folder ? "\n\nIf Lumaris is not in an install folder of its own, "
                                             "reinstall it and try again."
                                           : "")}));
    // One line from each of the two checks.
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_EQ(installed_program(), "old program");
    EXPECT_EQ(state_.installed(), std::nullopt);
  }
  // The "../evil" member was written nowhere outside the install folder.
  EXPECT_FALSE(fs::exists(dir_.path() / "evil"));
  EXPECT_EQ(testsupport::read_file(install_ / "other-program"), "the user's");
  // Nothing left beside the install folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// A build without an endpoint or a key: no schedule, no line, and the
// menu's check only says so.
TEST_F(UpdaterTest, UnconfiguredBuildNeverChecks) {
  serve_release("0.3.0");
  for (bool no_endpoint : {true, false}) {
    auto o = options();
    (no_endpoint ? o.endpoint : o.public_key).clear();
    // With no first wait, a started schedule would hit the server at once; the zero hits below
    // show none ran.
    o.first_check = 0s;
    Updater u(o, state_, ui_);
    EXPECT_FALSE(u.configured());
    u.start();
    // A quiet check shows nothing here.
    u.check(false);
    u.check_now();
    EXPECT_EQ(ui_.shown().back(),
              (FakeUi::Shown{"info", "Updates are off", "Updates are not configured in this build."}));
  }
  // One "Updates are off" dialog per loop, both from check_now.
  EXPECT_EQ(ui_.shown().size(), 2u);
  EXPECT_EQ(server_.hits("/lumaris/latest.json"), 0);
  EXPECT_TRUE(lines().empty());
}

// The app's exit stops a running download at once, and no check starts
// afterwards (a menu click already queued included).
TEST_F(UpdaterTest, StopAbortsTheDownloadAndChecksNothingAfter) {
  Updater u(options(), state_, ui_);
  auto first = quiet_check_in_a_stalled_download(u);
  // Called from the test thread while the other thread sits in the stalled download.
  u.stop();
  // Bounded: a transfer that ignored the stop would wait for the stall.
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  int hits = server_.hits("/lumaris/latest.json");
  // After stop() this returns before trying the permit or the server, and shows no dialog.
  u.check_now();
  EXPECT_EQ(server_.hits("/lumaris/latest.json"), hits);
  EXPECT_EQ(installed_program(), "old program");
  // Lets the stalled response end.
  server_.release_stalls();
}

TEST_F(UpdaterTest, UnreachableServerWritesOneLinePerCheck) {
  auto o = options();
  // Port 1 on loopback, where the connection is expected to fail.
  o.endpoint = "http://127.0.0.1:1/lumaris/latest.json";
  Updater u(o, state_, ui_);
  u.check(false);
  u.check(false);
  // Each failed quiet check writes its own line; no failure is remembered between checks.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_TRUE(lines()[0].starts_with("update check failed: fetch manifest: ")) << lines()[0];
  // Quiet failures show no dialog.
  EXPECT_TRUE(ui_.shown().empty());
}

TEST_F(UpdaterTest, InteractiveCheckWhileAnotherDownloads) {
  Updater u(options(), state_, ui_);
  auto first = quiet_check_in_a_stalled_download(u);
  // The try-lock fails while the first check holds the permit, so this check only says it is busy.
  u.check_now();
  EXPECT_EQ(ui_.shown(), (std::vector<FakeUi::Shown>{
                             {"info", "Already checking", "Lumaris is already checking for an update."}}));
  server_.release_stalls();  // the download ends short and the first check fails
  first.get();
  // Only the first check wrote a line; the busy one wrote none.
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(installed_program(), "old program");
}

TEST_F(UpdaterTest, StalledDownloadIsAbandonedAndFreesThePermit) {
  serve_release("0.3.0", package_, key_.signature(package_), "linux-x86_64", /*stall=*/true);
  auto o = options();
  // These limits end the stalled download on their own, without the server releasing it, so the
  // check fails.
  o.http.low_speed_bytes = 1000;
  o.http.low_speed_time = 1s;
  Updater u(o, state_, ui_);
  u.check(false);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("update check failed: download package: ")) << lines()[0];
  EXPECT_EQ(installed_program(), "old program");

  // Serves a release that does not stall; the interactive check can take the permit again and
  // installs it.
  serve_release("0.3.0");
  u.check_now();
  EXPECT_EQ(ui_.shown().back().title, "Update ready");
  EXPECT_EQ(installed_program(), "new program");
}

TEST_F(UpdaterTest, ScheduleWaitsTenSecondsThenSixHoursAfterEachCheck) {
  server_.set("/lumaris/latest.json", {204, "", false});
  std::mutex mu;
  // Each entry holds the seconds asked and how many manifest requests had arrived by then.
  std::vector<std::pair<long, int>> sleeps;  // seconds asked, manifest hits by then
  auto o = options();
  o.sleep = [&](std::chrono::seconds d, std::stop_token stop) {
    {
      std::lock_guard lock(mu);
      sleeps.emplace_back(d.count(), server_.hits("/lumaris/latest.json"));
      // The first two sleeps return at once, so two checks run.
      if (sleeps.size() < 3) return true;
    }
    // Park until the updater is destroyed.
    std::mutex park;
    std::condition_variable_any cv;
    std::unique_lock lock(park);
    // The predicate is always false, so only a stop ends this wait; returning false then ends the
    // schedule.
    cv.wait(lock, stop, [] { return false; });
    return false;
  };
  {
    // Leaving this scope runs the destructor, whose stop ends the parked third sleep.
    Updater u(o, state_, ui_);
    u.start();
    ASSERT_TRUE(poll_until([&] {
      std::lock_guard lock(mu);
      return sleeps.size() == 3;
    }));
  }
  // 10 s before the first check, then 21600 s after the first check and again after the second.
  EXPECT_EQ(sleeps, (std::vector<std::pair<long, int>>{{10, 0}, {21600, 1}, {21600, 2}}));
  // Quiet checks that get 204 show no dialog.
  EXPECT_TRUE(ui_.shown().empty());
}

// The app's exit destroys the updater while its real schedule waits: the
// wait must end without a check, and the destructor must return.
TEST_F(UpdaterTest, ExitDuringTheRealWaitChecksNothing) {
  // With 0 s there is one check, then the real six-hour wait; with 10 s the updater is destroyed
  // during the first wait, before any check.
  for (auto first : {std::chrono::seconds(0), std::chrono::seconds(10)}) {
    server_.set("/lumaris/latest.json", {204, "", false});
    auto o = options();
    o.first_check = first;
    int before = server_.hits("/lumaris/latest.json");
    int expected = first.count() == 0 ? 1 : 0;
    {
      Updater u(o, state_, ui_);
      u.start();
      // For 10 s the expected count is 0, so this holds at once and the updater is destroyed
      // inside its first wait.
      ASSERT_TRUE(poll_until([&] { return server_.hits("/lumaris/latest.json") - before == expected; }));
    }
    // No further check ran while the destructor ended the wait.
    EXPECT_EQ(server_.hits("/lumaris/latest.json") - before, expected) << first.count();
  }
  EXPECT_TRUE(ui_.shown().empty());
}

// "Later": the app runs on from the old tree, which the install removed.
// The next agent start must take the new agent from the install folder, not
// look beside /proc/self/exe (now a path in the removed staging folder).
TEST_F(UpdaterTest, AfterLaterTheNextAgentStartUsesTheNewAgent) {
  // The probe program becomes the installed desktop program, so it runs from the install folder
  // just as the app does.
  fs::copy_file(UPDATE_PROBE, install_ / "ostrel-desktop", fs::copy_options::overwrite_existing);
  testsupport::write_file(install_ / "ostrel-agent", "old agent");
  fs::path pkg = dir_.path() / "pkg.tar.gz";
  // This package replaces both programs.
  TarBuilder().file("ostrel-desktop", "new program", 0755).file("ostrel-agent", "new agent", 0755).write(pkg);
  base::Command probe;
  probe.argv = {(install_ / "ostrel-desktop").string(), pkg.string()};
  probe.env = base::env_with(base::environ_list(), {"LUMARIS_AGENT_BINARY="});
  auto r = base::run(base::Context::background(), probe);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  // The probe prints the agent it would start, which must be the one in the install folder.
  EXPECT_EQ(r.out, "agent " + (install_ / "ostrel-agent").string() + "\n");
  EXPECT_EQ(testsupport::read_file(install_ / "ostrel-agent"), "new agent");
}

// A full disk: libarchive reports the failed writes as warnings, which must
// fail the install before the swap. Run on a small tmpfs in a mount
// namespace of the test's own.
TEST_F(UpdaterTest, UpdateOntoAFullDiskLeavesTheOldFolderWorking) {
  std::vector<std::string> unshare = {"unshare", "--mount"};
  // Without root, a user namespace maps the user to root so that the mount is allowed.
  if (::geteuid() != 0) unshare.insert(unshare.begin() + 1, "--map-root-user");
  base::Command probe_ns;
  probe_ns.argv = unshare;
  probe_ns.argv.push_back("true");
  // A trial run of true; if the namespace cannot be made, the test is skipped.
  if (!base::run(base::Context::background(), probe_ns).ok()) {
    GTEST_SKIP() << "this system allows no private mount namespace (unshare --mount) for a small tmpfs";
  }
  fs::path disk = dir_.path() / "disk";
  fs::create_directories(disk);
  fs::path pkg = dir_.path() / "big.tar.gz";
  // Far more than the disk holds, in two programs.
  TarBuilder()
      .file("ostrel-desktop", std::string(600 << 10, 'd'), 0755)
      .file("ostrel-agent", std::string(600 << 10, 'a'), 0755)
      .write(pkg);
  // Inside the namespace, the script mounts the small tmpfs over disk, builds an install folder
  // there, runs the probe on it, and then shows what the old folder still does.
  const char* script = R"(set -e
d=$1
mount -t tmpfs -o size=256k tmpfs "$d"
mkdir "$d/lumaris"
printf '#!/bin/sh\necho old program\n' > "$d/lumaris/ostrel-desktop"
chmod 755 "$d/lumaris/ostrel-desktop"
echo old agent > "$d/lumaris/ostrel-agent"
echo marker > "$d/lumaris/.lumaris-install"
"$2" "$3" "$d/lumaris" || echo "status $?"
"$d/lumaris/ostrel-desktop"
cat "$d/lumaris/ostrel-agent"
ls -A "$d"
)";
  base::Command run;
  run.argv = unshare;
  // The arguments after the script become $0 through $3: sh, the disk folder, the probe and the
  // package.
  run.argv.insert(run.argv.end(), {"sh", "-c", script, "sh", disk.string(), UPDATE_PROBE, pkg.string()});
  auto r = base::run(base::Context::background(), run);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  auto first_line = r.out.substr(0, r.out.find('\n'));
  // The probe's first output line is the install error.
  EXPECT_TRUE(first_line.starts_with("error: check package: member ")) << r.out;
  // The probe failed with status 1, the old programs still work, and only the install folder
  // remains on the disk.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "status 1\nold program\nold agent\nlumaris\n");
}

TEST(RestartTest, ReexecutesTheSavedProgramWithItsArguments) {
  testsupport::TempDir dir;
  auto out = dir.path() / "out";
  // With sh -c, "again" becomes $0 and "arg" becomes $1, so the file should read "again arg".
  Launch launch{"/bin/sh", {"sh", "-c", "echo \"$0 $1\" > '" + out.string() + "'", "again", "arg"}};
  pid_t pid = fork();
  // The child replaces itself; reaching _exit(99) means reexec returned.
  if (pid == 0) {
    (void)reexec(launch);
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Exit status 0 comes from the shell that reexec started.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::read_file(out), "again arg\n");

  char arg0[] = "prog", arg1[] = "--flag";
  char* argv[] = {arg0, arg1};
  // save_launch records /proc/self/exe as the program and the given argv as its arguments.
  Launch saved = save_launch(2, argv);
  EXPECT_EQ(saved.executable, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(saved.args, (std::vector<std::string>{"prog", "--flag"}));
}

}  // namespace
}  // namespace ostrel::updater
