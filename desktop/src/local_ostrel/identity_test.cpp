// Id rule, device id file and access tokens (checked by the agent's own
// token check).
#include "local_ostrel/identity.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>

#include <filesystem>
#include <regex>
#include <thread>

#include "auth/auth.h"
#include "base/encoding.h"
#include "local_ostrel/test_fixtures.h"
#include "tests/support/support.h"

namespace ostrel::local_ostrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

bool is_new_id(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

// Ids of 1 to 128 characters pass when made only of ASCII letters, digits, '-' and '_', as the
// cases show: a dot, space, slash, '*', a 129th character or a non-ASCII letter each fail.
TEST(CheckIdsTest, TheIdRule) {
  const std::string max(128, 'a');
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"ws-1_A", true}, {max, true},  {max + "a", false}, {"", false},     {"a b", false},
      {"a.b", false},   {"*", false}, {"caf\xc3\xa9", false}, {"a/b", false},
  };
  for (const auto& c : cases) {
    // Each case is tried as the workspace id and then as the project id, with a valid partner, so
    // both arguments follow the same rule.
    EXPECT_EQ(check_ids(c.id, "p1") == std::nullopt, c.ok) << c.id;
    EXPECT_EQ(check_ids("w1", c.id) == std::nullopt, c.ok) << c.id;
  }
  // A failing check answers the text "invalid-id" rather than naming which id was wrong.
  EXPECT_EQ(check_ids("", ""), std::optional<std::string>("invalid-id"));
}

TEST(RandomHexTest, LowerCaseHexOfTwiceTheLength) {
  EXPECT_TRUE(std::regex_match(*random_hex(32), std::regex("[0-9a-f]{64}")));
  // Two 16-byte draws are expected to differ; equal results would mean the source repeats itself.
  EXPECT_NE(random_hex(16), random_hex(16));
}

// A process whose random source fails (getrandom refused by a seccomp
// filter): each call that needs randomness fails with the text, and the
// process goes on.
TEST(RandomHexTest, AFailingSourceFailsTheCallNotTheProcess) {
  testsupport::TempDir tmp;
  int out[2];
  // The child writes its report into this pipe; the parent reads until end of file, which only
  // comes once both write ends are closed, hence the close of out[1] after the fork.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The seccomp filter is installed in a forked child so that getrandom stays allowed in the test
  // process itself.
  pid_t child = ::fork();
  if (child == 0) {
    // Loads the system call number; getrandom returns EPERM, every other call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // A filter may only be installed by an unprivileged process after no_new_privs is set; exit
    // code 2 tells this setup failure apart from a report with 0.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(2);
    }
    auto text = [](const std::expected<std::string, std::string>& r) { return r ? "made" : r.error(); };
    std::string report = text(random_hex(16)) + "\n" + text(load_or_create_device_id(tmp.path() / "ids")) + "\n";
    // _exit skips atexit handlers and static destructors, so the child never runs the test
    // framework's shutdown.
    [[maybe_unused]] auto n = ::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "the OS random source is unavailable\nthe OS random source is unavailable\n");
  // When no id could be made, no device-id file is written either.
  EXPECT_FALSE(fs::exists(tmp.path() / "ids" / "device-id"));
}

TEST(MintTokenTest, TheAgentAcceptsItWithTheClaimsGiven) {
  const std::string secret(64, 'c');
  // A fixed clock makes the token the same on every run, which the byte checks below need.
  const int64_t now = 1'700'000'000;
  std::string token = mint_token_at(secret, "ws-1", "p1", "device1", now);
  auto claims = auth::verify(token, secret, now + 300);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->workspace_id, "ws-1");
  EXPECT_EQ(claims->project_id, "p1");
  EXPECT_EQ(claims->computer_id, "device1");
  EXPECT_EQ(claims->user_id, "desktop");
  EXPECT_EQ(claims->exp, now + 300);
  // The token lives exactly 300 seconds: accepted at now + 300, expired at now + 301.
  EXPECT_TRUE(auth::verify(token, secret, now + 301).error().is(auth::token_expired_error()));
  EXPECT_TRUE(auth::verify(token, std::string(64, 'd'), now)
                  .error()
                  .is(auth::invalid_signature_error()));

  // The wire form: fixed header, compact payload in sorted key order.
  auto dot1 = token.find('.');
  auto dot2 = token.find('.', dot1 + 1);
  EXPECT_EQ(token.substr(0, dot1), base::base64url_encode(R"({"alg":"HS256","typ":"JWT"})"));
  // The 27-byte header encodes to 36 characters; 27 bytes are 9 groups of 3, and each group gives
  // 4 characters with no padding.
  EXPECT_EQ(dot1, 36u);
  // The HS256 signature has 32 bytes; without padding that gives 43 characters: 10 groups of 3
  // bytes make 40, and the last 2 bytes make 3.
  EXPECT_EQ(token.size() - dot2 - 1, 43u);
  EXPECT_EQ(base::base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"computerId":"device1","exp":1700000300,"projectId":"p1","userId":"desktop","workspaceId":"ws-1"})");
  // Only the URL-safe alphabet is used, with no padding.
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(mint_token_at(secret, "ws-1", "p1", "device1", now), token);
  // The listing's token, and a token for now.
  EXPECT_TRUE(auth::verify(mint_token(secret, "*", "local", "device1"), secret));
}

class DeviceIdTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  // Two missing parent levels make load_or_create_device_id create the whole path.
  fs::path folder = tmp.path() / "a" / "b" / kAppIdentifier;
  fs::path file = folder / "device-id";
};

TEST_F(DeviceIdTest, ValidIdIsReadTrimmedAndTheFileLeftAlone) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"abc-DEF_123\n", "abc-DEF_123"},
      {"\xc2\xa0\xe3\x80\x80 id1\t\r\n\xe2\x80\xa8", "id1"},  // Unicode blanks around it
      {std::string(128, 'z'), std::string(128, 'z')},
  };
  for (const auto& c : cases) {
    fs::create_directories(folder);
    testsupport::write_file(file, c.content);
    EXPECT_EQ(load_or_create_device_id(folder), c.want);
    EXPECT_EQ(testsupport::read_file(file), c.content);
  }
}

TEST_F(DeviceIdTest, MissingOrInvalidIdIsReplacedByANewOne) {
  // nullopt stands for no file at all; each other entry is written as the file's content.
  const std::optional<std::string> contents[] = {
      std::nullopt, "", "  \n", "has.dot", std::string(129, 'a'), "caf\xc3\xa9", "bad\xff",
  };
  for (const auto& content : contents) {
    // Each case starts with no folder, so no id is left over from the case before.
    fs::remove_all(tmp.path() / "a");
    if (content) {
      fs::create_directories(folder);
      testsupport::write_file(file, *content);
    }
    auto id = load_or_create_device_id(folder);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_new_id(*id)) << *id;
    EXPECT_EQ(testsupport::read_file(file), *id);  // no line break
    // A second call reads back the id it wrote instead of making another.
    EXPECT_EQ(load_or_create_device_id(folder), *id);
    // Written through a temporary name: nothing else is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

TEST_F(DeviceIdTest, FolderThatCannotBeMadeGivesTheSystemsText) {
  testsupport::write_file(tmp.path() / "file", "x");
  // A regular file stands where a parent folder should be, so creating the folder fails with
  // ENOTDIR.
  auto id = load_or_create_device_id(tmp.path() / "file" / kAppIdentifier);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), std::error_code(ENOTDIR, std::generic_category()).message());
}

// Overlapping first calls: every one answers the id that the file holds.
TEST_F(DeviceIdTest, ParallelFirstCallsAgreeWithTheFile) {
  // Several rounds give the threads more than one chance to overlap differently.
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(tmp.path() / "a");
    DeviceIdCell cell;
    std::vector<std::string> got(8);
    {
      // The jthreads join when this scope ends, so every entry of got is filled before it is
      // checked.
      std::vector<std::jthread> threads;
      for (auto& g : got) {
        threads.emplace_back([&] { g = cell.get([&] { return std::expected<fs::path, std::string>(folder); }).value_or("error"); });
      }
    }
    for (const auto& g : got) EXPECT_EQ(g, testsupport::read_file(file));
  }
}

TEST_F(DeviceIdTest, FailedCallStoresNothing) {
  DeviceIdCell cell;
  auto none = cell.get([] { return std::expected<fs::path, std::string>(std::unexpected("no folder")); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no folder");
  // A failed call stored nothing, so this call looks up the folder again and succeeds.
  auto id = cell.get([&] { return std::expected<fs::path, std::string>(folder); });
  ASSERT_TRUE(id);
  testsupport::write_file(file, "changed");
  // The stored id is answered again: neither the changed file nor the failing folder lookup alters
  // it.
  auto again = cell.get([] { return std::expected<fs::path, std::string>(std::unexpected("x")); });
  EXPECT_EQ(again, id);
}

TEST(ConfigDirTest, XdgConfigHomeElseDotConfig) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::string("/cfg"));
    EXPECT_EQ(config_dir(), fs::path("/cfg/ai.orvix.lumaris"));
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", std::string("/home/u"));
    EXPECT_EQ(config_dir(), fs::path("/home/u/.config/ai.orvix.lumaris"));
    // With neither XDG_CONFIG_HOME nor HOME set, no folder can be named, and config_dir fails.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(config_dir());
  }
}

TEST(DeviceIdOfTheRunTest, KeptInTheConfigurationFolder) {
  auto id = device_id();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(testsupport::read_file(testing::test_config_home() / kAppIdentifier / "device-id"), *id);
  EXPECT_EQ(device_id(), id);
}

}  // namespace
}  // namespace ostrel::local_ostrel
