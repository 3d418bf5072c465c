// Tests of the single-instance guard: hand-over, waiting, leftovers, a silent app, racing launches.
#include "lib/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include <functional>

#include "base/process.h"
#include "tests/support/support.h"

namespace ostrel::lib {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Records the launches a guard is handed, from its thread.
struct Launches {
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  std::function<void(std::vector<std::string>)> callback() {
    return [this](std::vector<std::string> args) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(args));
    };
  }
  std::vector<std::vector<std::string>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsOverExactly) {
  TempDir dir;
  auto first = claim_instance(dir.path(), {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  Launches launches;
  ASSERT_TRUE((*first)->serve(launches.callback()).has_value());

  std::vector<std::vector<std::string>> sent = {
      {},
      {"ostrel://cb?code=1&state=2"},
      {"", "two words", "line\nbreak", "tab\there", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& args : sent) {
    auto later = claim_instance(dir.path(), args);
    ASSERT_TRUE(later.has_value()) << later.error().message();
    EXPECT_EQ(*later, nullptr);
  }
  // Each launch ends only after the running app took its arguments.
  EXPECT_EQ(launches.get(), sent);
}

TEST(SingleInstance, ALaunchWaitsForTheRunningAppToServe) {
  TempDir dir;
  auto first = claim_instance(dir.path(), {});
  ASSERT_TRUE(first.has_value() && *first);
  auto later = std::async(std::launch::async, [&] { return claim_instance(dir.path(), {"early"}); });
  // Whether or not the launch has connected yet, it is taken once serving starts.
  Launches launches;
  ASSERT_TRUE((*first)->serve(launches.callback()).has_value());
  auto result = later.get();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, nullptr);
  EXPECT_EQ(launches.get(), (std::vector<std::vector<std::string>>{{"early"}}));
}

TEST(SingleInstance, LeftoversOfAnEndedRunDoNotBlockTheNextOne) {
  TempDir dir;
  {
    auto first = claim_instance(dir.path(), {});
    ASSERT_TRUE(first.has_value() && *first);
    ASSERT_TRUE((*first)->serve([](auto) {}).has_value());
  }
  EXPECT_FALSE(fs::exists(dir.path() / kInstanceSocketName));
  // A socket file that a crashed run left behind, with nobody holding the lock.
  testsupport::write_file(dir.path() / kInstanceSocketName, "stale");
  auto next = claim_instance(dir.path(), {});
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_NE(*next, nullptr);
}

TEST(SingleInstance, ARunningAppThatNeverAnswersEndsTheLaunchWithAnError) {
  TempDir dir;
  // Somebody holds the lock but listens nowhere.
  int lock = ::open((dir.path() / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto later = claim_instance(dir.path(), {"x"}, std::chrono::milliseconds(200));
  ::close(lock);
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().message().starts_with("hand over to the running Lumaris: connect: "))
      << later.error().message();
}

TEST(InstanceFolder, RuntimeFolderOrAPrivateFolderInTmp) {
  TempDir runtime;
  EXPECT_EQ(instance_folder_in(runtime.str(), "/nonexistent", std::nullopt).value(), runtime.path());

  TempDir tmp;
  fs::path own = tmp.path() / ("ostrel-desktop-" + std::to_string(::geteuid()));
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/dir"),
        std::optional<std::string>((runtime.path() / "missing").string())}) {
    auto got = instance_folder_in(unusable, tmp.path(), std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, own);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Anyone may make /tmp/ostrel-desktop-<uid> first: a folder there that is
// somebody else's, a link, or one others may enter is never used, and the
// app falls back to a private folder of the user's own.
TEST(InstanceFolder, TakenFolderInTmpFallsBackToTheUsersOwn) {
  TempDir runtime, tmp, home;
  fs::path in_tmp = tmp.path() / ("ostrel-desktop-" + std::to_string(::geteuid()));
  fs::path own = home.path() / ".cache/ai.orvix.lumaris";
  struct Case {
    std::string name;
    std::function<bool()> take;  // false: the case cannot be made here
  };
  const Case cases[] = {
      {"others may enter", [&] { return fs::create_directory(in_tmp) && ::chmod(in_tmp.c_str(), 0755) == 0; }},
      {"a link to a folder", [&] { fs::create_directory_symlink(runtime.path(), in_tmp); return true; }},
      {"a file", [&] { testsupport::write_file(in_tmp, ""); return true; }},
      // Only root can give a folder away to test the owner.
      {"somebody else's", [&] { return fs::create_directory(in_tmp) && ::chmod(in_tmp.c_str(), 0700) == 0 &&
                                       ::chown(in_tmp.c_str(), 65534, 65534) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in_tmp);
    fs::remove_all(home.path() / ".cache");
    if (!c.take()) continue;
    EXPECT_FALSE(instance_folder_in(std::nullopt, tmp.path(), std::nullopt).has_value());
    auto got = instance_folder_in(std::nullopt, tmp.path(), own);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, own);
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Claimed there like anywhere else.
    auto guard = claim_instance(*got, {});
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    EXPECT_NE(guard->get(), nullptr);
  }
  // The user's own folder left open to others is closed again; a link in
  // its place is refused.
  fs::remove_all(in_tmp);
  fs::create_directory(in_tmp);
  ::chmod(in_tmp.c_str(), 0755);
  ::chmod(own.c_str(), 0755);
  EXPECT_EQ(instance_folder_in(std::nullopt, tmp.path(), own).value(), own);
  fs::remove_all(own);
  fs::create_directory_symlink(runtime.path(), own);
  EXPECT_FALSE(instance_folder_in(std::nullopt, tmp.path(), own).has_value());
}

// A runtime folder others may write to, or someone else's, is passed over
// for the private folder.
TEST(InstanceFolder, RuntimeFolderOthersCouldWriteToIsNotUsed) {
  TempDir runtime, tmp;
  fs::path own = tmp.path() / ("ostrel-desktop-" + std::to_string(::geteuid()));
  for (mode_t mode : {0777, 0770, 0722, 0702}) {
    ::chmod(runtime.path().c_str(), mode);
    auto got = instance_folder_in(runtime.str(), tmp.path(), std::nullopt);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, own) << std::oct << mode;
  }
  // Readable and enterable by others, writable by none: still the user's.
  ::chmod(runtime.path().c_str(), 0755);
  EXPECT_EQ(instance_folder_in(runtime.str(), tmp.path(), std::nullopt).value(), runtime.path());
  // Only root can give a folder away to test the owner.
  ::chmod(runtime.path().c_str(), 0700);
  if (::chown(runtime.path().c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(instance_folder_in(runtime.str(), tmp.path(), std::nullopt).value(), own);
  }
}

// A socket in the app's place served by another user gets nothing: the
// launch ends with an error instead of handing its URL over.
TEST(SingleInstance, ALaunchHandsNothingToAnotherUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  // The running app's lock, held here.
  int lock = ::open((dir.path() / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  fs::path sock = dir.path() / kInstanceSocketName;
  pid_t server = ::fork();
  if (server == 0) {
    // Another user's server: counts the bytes it is sent, answers like the app.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    char ready = 'r';
    [[maybe_unused]] auto w = ::write(report[1], &ready, 1);
    for (int i = 0; i < 50; i++) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      char buf[256];
      ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        [[maybe_unused]] auto r = ::write(report[1], buf, static_cast<size_t>(n));
      }
      [[maybe_unused]] auto a = ::send(c, "ok\n", 3, MSG_NOSIGNAL);
      ::close(c);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);

  auto got = claim_instance(dir.path(), {"ostrel://auth?code=secret"}, std::chrono::milliseconds(500));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("served by another user"), std::string::npos) << got.error().message();

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::string received;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(received, "");
  ::close(report[0]);
  ::close(lock);
}

// Reads lines from `fd` until `enough` says so or the deadline passes.
std::vector<std::string> read_lines(int fd, const std::function<bool(const std::vector<std::string>&)>& enough) {
  std::vector<std::string> lines;
  std::string partial;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!enough(lines) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1)) {
      lines.push_back(partial.substr(0, nl));
    }
  }
  return lines;
}

TEST(SingleInstance, FiveLaunchesAtOnceGiveOneRunningAppAndFourHandOvers) {
  TempDir dir;
  struct Launch {
    std::string name;
    base::Child child;
    int in = -1;
    int out = -1;
    std::vector<std::string> lines;
  };
  std::vector<Launch> launches(5);
  for (size_t i = 0; i < launches.size(); i++) {
    Launch& l = launches[i];
    l.name = "n" + std::to_string(i);
    auto child = base::spawn_piped({.argv = {SINGLE_INSTANCE_PROBE, dir.str(), l.name, "ostrel://cb?i=" + l.name}},
                                   &l.in, &l.out, nullptr);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    l.child = std::move(*child);
  }
  Launch* primary = nullptr;
  std::vector<std::string> handed;
  for (Launch& l : launches) {
    l.lines = read_lines(l.out, [](const auto& lines) { return !lines.empty(); });
    ASSERT_FALSE(l.lines.empty()) << l.name;
    if (l.lines[0] == "handed-over") {
      EXPECT_FALSE(l.child.wait().has_value()) << l.name;
      handed.push_back(l.name);
    } else {
      EXPECT_EQ(primary, nullptr) << "a second primary: " << l.name;
      primary = &l;
    }
  }
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(handed.size(), 4u);

  auto more = read_lines(primary->out, [&](const auto& lines) { return primary->lines.size() + lines.size() >= 5; });
  primary->lines.insert(primary->lines.end(), more.begin(), more.end());
  std::vector<std::string> got, want;
  for (const std::string& line : primary->lines) {
    if (line != "primary") got.push_back(line);
  }
  for (const std::string& name : handed) want.push_back("launch " + name + ",ostrel://cb?i=" + name);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  ::close(primary->in);  // lets the running app end
  EXPECT_FALSE(primary->child.wait().has_value());
  for (Launch& l : launches) {
    if (&l != primary) ::close(l.in);
    ::close(l.out);
  }
  // Its lock went with it: the next launch runs the app.
  auto next = claim_instance(dir.path(), {});
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(*next, nullptr);
}

}  // namespace
}  // namespace ostrel::lib
