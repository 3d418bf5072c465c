// The tests' local server: listening sockets, the accept loop, stop and join.
#include "tests/support/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {
namespace {

constexpr int kBacklog = 64;

// Binds and listens `fd` at `addr`; closes `fd` on failure.
base::Status listen_at(int fd, const sockaddr* addr, socklen_t len, const std::string& where) {
  // A failed socket() arrives here as a negative fd, so its errno is reported under the same
  // "listen on <where>" prefix as a bind or listen failure.
  if (fd < 0) return base::fail(base::errno_error("listen on " + where, errno));
  // On any failure the descriptor is closed, so the caller owns nothing. A Unix path that already
  // exists fails bind with "address already in use" and is left in place.
  if (::bind(fd, addr, len) != 0 || ::listen(fd, kBacklog) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::errno_error("listen on " + where, err));
  }
  return {};
}

}  // namespace

// With port 0 the kernel picks a free port. The getsockname call below reads the port actually
// bound, so port() and address() report that port, not 0.
base::Result<std::unique_ptr<LocalServer>> LocalServer::tcp(int port, Threads threads, Serve serve) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    // A fixed port may still hold connections of an earlier run in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto listening = listen_at(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                             "127.0.0.1:" + std::to_string(port));
  if (!listening) return base::fail(listening.error());
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return start(fd, ntohs(addr.sin_port), "", threads, std::move(serve));
}

base::Result<std::unique_ptr<LocalServer>> LocalServer::unix_socket(const std::string& path, Threads threads,
                                                                    Serve serve) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs a byte for the terminating NUL; addr is zero-initialised, so copying at most
  // size-1 bytes leaves the path terminated.
  if (path.size() >= sizeof addr.sun_path) return base::fail("listen on " + path + ": socket path too long");
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto listening = listen_at(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, path);
  if (!listening) return base::fail(listening.error());
  return start(fd, 0, path, threads, std::move(serve));
}

base::Result<std::unique_ptr<LocalServer>> LocalServer::start(int listen_fd, int port, std::string unix_path,
                                                              Threads threads, Serve serve) {
  // If this fails, the listening socket is closed and the path that bind already created is
  // removed, so a failed start leaves no socket file behind.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    int err = errno;
    ::close(listen_fd);
    if (!unix_path.empty()) ::unlink(unix_path.c_str());
    return base::fail(base::errno_error("eventfd", err));
  }
  return std::unique_ptr<LocalServer>(
      new LocalServer(listen_fd, wake_fd, port, std::move(unix_path), threads, std::move(serve)));
}

LocalServer::LocalServer(int listen_fd, int wake_fd, int port, std::string unix_path, Threads threads, Serve serve)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      port_(port),
      unix_path_(std::move(unix_path)),
      threads_(threads),
      serve_(std::move(serve)) {
  // The thread starts last in the constructor, after every field it reads is set.
  acceptor_ = std::jthread([this] { accept_loop(); });
}

// stop() joins every thread before the descriptors are closed, so no thread still polls or accepts
// on a closed number.
LocalServer::~LocalServer() {
  stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string LocalServer::address() const {
  return unix_path_.empty() ? "127.0.0.1:" + std::to_string(port_) : "";
}

void LocalServer::stop() {
  {
    std::lock_guard lock(mu_);
    // A second stop() returns at once, which makes the destructor's call after an explicit stop()
    // harmless.
    if (stopping_) return;
    stopping_ = true;
    // Shutting down (not closing) wakes any Serve blocked on its connection. The numbers stay
    // valid until serve_and_close closes them.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  uint64_t one = 1;
  // A write to the eventfd makes it readable, which ends the acceptor's poll.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has ended, so no worker is added any more.
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock, because each worker's serve_and_close takes mu_
    // before it returns.
    workers.swap(workers_);
  }
  workers.clear();  // joins
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void LocalServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked first, so stop wins even when a connection is waiting to be
    // accepted.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before it was accepted is no reason to stop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      // Any other accept error ends the loop quietly; the server then accepts nothing more.
      return;
    }
    {
      std::lock_guard lock(mu_);
      // A connection accepted after stop()'s shutdown pass would otherwise never be shut down, so
      // it is dropped here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      if (threads_ == Threads::kPerConnection) {
        workers_.emplace_back([this, fd] { serve_and_close(fd); });
        continue;
      }
    }
    // In kOne mode the next accept waits until this connection's Serve returns; later clients
    // queue in the listen backlog.
    serve_and_close(fd);
  }
}

void LocalServer::serve_and_close(int fd) {
  serve_(fd);
  // Closed under the lock, so stop() never shuts down a number reused since.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Sends may be partial; the loop resends the rest. A return of 0 or an error other than EINTR
    // means the peer is gone.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace testsupport
