// The tests' local server: serving modes, stop with connections still open,
// listen failures, the Unix socket's removal, writes to a peer that left.
#include "tests/support/local_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "tests/support/support.h"

namespace testsupport {
namespace {

using Threads = LocalServer::Threads;

// A client socket connected to `server` (TCP) or to `path` (Unix).
int connect_to(const LocalServer& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  return fd;
}
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  return fd;
}

// What the client reads next: the bytes, "" at the end of the stream, or
// "(nothing)" when nothing came before the deadline.
std::string read_some(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return "(nothing)";
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A Serve that says hello and then waits for the client to finish, counting
// the connections it is in and the most it was ever in at once.
struct Greeter {
  std::atomic<int> active = 0, most = 0, served = 0;
  LocalServer::Serve serve() {
    return [this](int fd) {
      int now = ++active;
      int m = most;
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      send_all(fd, "hello");
      char buf[64];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      --active;
      ++served;
    };
  }
};

// Each case runs in both modes against a Greeter.
class LocalServerModes : public ::testing::TestWithParam<Threads> {
 protected:
  void SetUp() override {
    auto started = LocalServer::tcp(0, GetParam(), greeter.serve());
    ASSERT_TRUE(started) << started.error().message();
    server = std::move(*started);
  }
  bool one() const { return GetParam() == Threads::kOne; }

  Greeter greeter;
  std::unique_ptr<LocalServer> server;
};

std::string mode_name(const ::testing::TestParamInfo<Threads>& mode) {
  return mode.param == Threads::kOne ? "One" : "PerConnection";
}
INSTANTIATE_TEST_SUITE_P(Threads, LocalServerModes, ::testing::Values(Threads::kPerConnection, Threads::kOne),
                         mode_name);

TEST_P(LocalServerModes, ServesEachConnectionOnItsOwnThreadOrOneAfterTheOther) {
  EXPECT_EQ(server->address(), "127.0.0.1:" + std::to_string(server->port()));
  int a = connect_to(*server);
  int b = connect_to(*server);
  EXPECT_EQ(read_some(a), "hello");
  if (one()) {
    // b waits for a to finish.
    ::shutdown(a, SHUT_WR);
    EXPECT_EQ(read_some(b), "hello");
    EXPECT_EQ(greeter.most, 1);
  } else {
    // b is greeted while a still holds its connection.
    EXPECT_EQ(read_some(b), "hello");
    EXPECT_TRUE(poll_until([&] { return greeter.active == 2; }));
    ::shutdown(a, SHUT_WR);
  }
  EXPECT_EQ(read_some(a), "") << "the server closes a connection once its Serve returns";
  ::shutdown(b, SHUT_WR);
  EXPECT_EQ(read_some(b), "");
  EXPECT_TRUE(poll_until([&] { return greeter.served == 2; }));
  ::close(a);
  ::close(b);
}

TEST_P(LocalServerModes, StopEndsConnectionsThatAreStillOpenAndWaitsForThem) {
  // With one thread a second connection would wait unaccepted.
  int open = one() ? 1 : 3;
  std::vector<int> clients;
  for (int i = 0; i < open; i++) {
    clients.push_back(connect_to(*server));
    EXPECT_EQ(read_some(clients.back()), "hello");
  }
  server->stop();  // the clients never end their side
  EXPECT_EQ(greeter.served, open) << "stop returned before every Serve did";
  for (int fd : clients) {
    EXPECT_EQ(read_some(fd), "");
    ::close(fd);
  }
  server->stop();  // again: nothing left to do
}

TEST(LocalServer, ListenFailuresNameWhereAndWhy) {
  TempDir tmp;
  auto taken = LocalServer::tcp(0, Threads::kOne, [](int) {});
  ASSERT_TRUE(taken);
  const std::string port = std::to_string((*taken)->port());
  const std::string existing = (tmp.path() / "existing").string();
  write_file(existing, "");
  const std::string too_long = (tmp.path() / std::string(120, 'x')).string();

  struct Case {
    const char* name;
    base::Result<std::unique_ptr<LocalServer>> got;
    std::string want;
  };
  Case cases[] = {
      {"port in use", LocalServer::tcp((*taken)->port(), Threads::kOne, [](int) {}),
       "listen on 127.0.0.1:" + port + ": address already in use"},
      {"path that exists", LocalServer::unix_socket(existing, Threads::kOne, [](int) {}),
       "listen on " + existing + ": address already in use"},
      {"path too long for a socket", LocalServer::unix_socket(too_long, Threads::kOne, [](int) {}),
       "listen on " + too_long + ": socket path too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  EXPECT_TRUE(std::filesystem::exists(existing)) << "a failed listen must leave the path alone";
}

TEST(LocalServer, UnixSocketServesUntilStopAndIsRemovedThen) {
  TempDir tmp;
  const std::string path = (tmp.path() / "engine.sock").string();
  Greeter greeter;
  auto server = LocalServer::unix_socket(path, Threads::kOne, greeter.serve());
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*server)->address(), "");
  int fd = connect_to(path);
  EXPECT_EQ(read_some(fd), "hello");
  (*server)->stop();
  EXPECT_EQ(read_some(fd), "");
  ::close(fd);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LocalServer, SendAllToAPeerThatLeftAnswersFalse) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_TRUE(send_all(pair[0], "first"));
  EXPECT_EQ(read_some(pair[1]), "first");
  ::close(pair[1]);
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_FALSE(send_all(pair[0], std::string(1 << 20, 'x')));
  ::close(pair[0]);
}

}  // namespace
}  // namespace testsupport
