// The lock file and the hand-over socket of the single-instance guard.
#include "lib/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "lib/app_config.h"

namespace ostrel::lib {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each argument travels followed by a NUL (argv entries hold none); the
// launch then shuts down its side and waits for this answer.
constexpr std::string_view kAck = "ok\n";
constexpr size_t kMaxHandOver = 256 * 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(20);


base::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) {
    return base::fail(base::errorf("socket {}: path too long", p));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

base::Result<int> listen_at(const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return base::fail(addr.error());
  // Only the lock holder gets here, so a socket file left by a crashed run
  // can go.
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return base::fail(base::errorf("listen on {}: {}", path.native(), base::system_text(err)));
  }
  return fd;
}

std::vector<std::string> split_args(std::string_view data) {
  std::vector<std::string> args;
  while (!data.empty()) {
    size_t end = data.find('\0');
    if (end == std::string_view::npos) break;  // an unterminated tail is not an argument
    args.emplace_back(data.substr(0, end));
    data.remove_prefix(end + 1);
  }
  return args;
}

// One attempt to hand `args` over; ok once the running app has answered.
base::Status hand_over(const fs::path& path, const std::vector<std::string>& args,
                       Clock::time_point deadline) {
  auto addr = socket_address(path);
  if (!addr) return base::fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error(base::system_text(errno)));
  auto fail_with = [fd](std::string step) {
    std::string msg = fmt::format("{}: {}", step, base::system_text(errno));
    ::close(fd);
    return base::fail(base::Error(std::move(msg)));
  };
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  timeval tv{.tv_sec = 0, .tv_usec = 1000};
  if (left.count() > 1000) {
    tv.tv_sec = left.count() / 1000000;
    tv.tv_usec = left.count() % 1000000;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail_with("connect");
  // The launch's URL may carry a sign-in code: it goes only to an app of
  // this user.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0) return fail_with("check the socket's owner");
  if (peer.uid != ::geteuid()) {
    ::close(fd);
    return base::fail(base::errorf("the socket {} is served by another user", path.native()));
  }
  std::string message;
  for (const std::string& a : args) {
    message += a;
    message += '\0';
  }
  for (size_t sent = 0; sent < message.size();) {
    ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_with("send");
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with("read answer");
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer != kAck) return base::fail(base::Error("no answer"));
  return {};
}

}  // namespace

base::Result<fs::path> instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::optional<fs::path> own;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (cache && cache[0] == '/') {
    own = fs::path(cache) / kIdentifier;
  } else if (home && home[0] == '/') {
    own = fs::path(home) / ".cache" / kIdentifier;
  }
  return instance_folder_in(runtime ? std::optional<std::string>(runtime) : std::nullopt, "/tmp", own);
}

namespace {

// A folder (not a link) of this user that nobody else may enter.
bool private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

base::Result<fs::path> instance_folder_in(const std::optional<std::string>& runtime_dir, const fs::path& tmp,
                                          const std::optional<fs::path>& own) {
  if (runtime_dir && runtime_dir->starts_with('/')) {
    // Only a folder of this user that nobody else may write to: anyone who
    // could would be able to put their own socket in the app's place.
    struct stat st {};
    if (::stat(runtime_dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 022) == 0) {
      return fs::path(*runtime_dir);
    }
  }
  fs::path dir = tmp / fmt::format("ostrel-desktop-{}", ::geteuid());
  int made = ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
  // /tmp is shared: somebody else may have made the folder first, and then
  // it is not ours to use.
  if ((made == 0 || made == EEXIST) && private_folder(dir)) return dir;
  std::string why = made != 0 && made != EEXIST ? base::system_text(made) : "not a private folder of this user";
  if (!own) return base::fail(base::errorf("instance folder {}: {}", dir.native(), why));
  // The user's own folder instead, made private; one that is somebody
  // else's, or a link, is never used.
  if (auto ok = base::mkdir_all(own->string(), 0700); !ok) {
    return base::fail(base::errorf("instance folder {}: {}; {}", dir.native(), why, ok.error().message()));
  }
  struct stat st {};
  if (::lstat(own->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::chmod(own->c_str(), 0700);
  }
  if (!private_folder(*own)) {
    return base::fail(base::errorf("instance folder {}: {}; {}: not a private folder of this user", dir.native(),
                                   why, own->native()));
  }
  return *own;
}

base::Result<std::unique_ptr<InstanceGuard>> claim_instance(const fs::path& folder,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::milliseconds patience) {
  fs::path lock_path = folder / kInstanceLockName;
  fs::path socket_path = folder / kInstanceSocketName;
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    return base::fail(base::errorf("open {}: {}", lock_path.native(), base::system_text(errno)));
  }
  auto deadline = Clock::now() + patience;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      auto fd = listen_at(socket_path);
      if (!fd) {
        ::close(lock_fd);  // releases the lock
        return base::fail(fd.error());
      }
      return std::unique_ptr<InstanceGuard>(new InstanceGuard(lock_fd, *fd, socket_path));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      ::close(lock_fd);
      return base::fail(base::errorf("lock {}: {}", lock_path.native(), base::system_text(err)));
    }
    // The lock is held: a running app, which may still be starting (no
    // socket yet) or ending (lock about to be released).
    auto sent = hand_over(socket_path, args, deadline);
    if (sent) {
      ::close(lock_fd);
      return nullptr;
    }
    if (Clock::now() >= deadline) {
      ::close(lock_fd);
      return base::fail(sent.error().prefixed("hand over to the running Lumaris"));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

InstanceGuard::~InstanceGuard() {
  server_.reset();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

base::Status InstanceGuard::serve(std::function<void(std::vector<std::string> args)> on_launch) {
  auto handler = [on_launch = std::move(on_launch)](std::string_view received,
                                                    bool ended) -> std::optional<ServerReply> {
    if (!ended) return std::nullopt;
    on_launch(split_args(received));
    return ServerReply{.bytes = std::string(kAck)};
  };
  // The folder is private already; the peer check keeps the socket ours
  // even in a runtime folder that others could enter.
  auto same_user = [](int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
  };
  RequestServer::Options options;
  options.max_request = kMaxHandOver;
  int fd = listen_fd_;
  listen_fd_ = -1;  // the server owns it now, also when it fails to start
  auto server = RequestServer::start(fd, std::move(handler), options, same_user);
  if (!server) return base::fail(server.error().prefixed("serve launches"));
  server_ = std::move(*server);
  return {};
}

}  // namespace ostrel::lib
