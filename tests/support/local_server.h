// A server for tests: a listening socket on 127.0.0.1 (or at a Unix socket
// path) served from threads of its own that stop() shuts down and joins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace testsupport {

class LocalServer {
 public:
  // Called on a server thread for each accepted connection. The server
  // closes `fd` once this returns; stop() shuts it down first, so a blocked
  // read or write returns.
  using Serve = std::function<void(int fd)>;
  enum class Threads {
    kOne,            // connections are served one at a time on the accepting thread
    kPerConnection,  // each connection on a thread of its own
  };

  // Listens on 127.0.0.1:`port` (0: a free port).
  static base::Result<std::unique_ptr<LocalServer>> tcp(int port, Threads threads, Serve serve);
  // Listens at `path`, which must not exist yet; stop() removes it.
  static base::Result<std::unique_ptr<LocalServer>> unix_socket(const std::string& path, Threads threads,
                                                                Serve serve);

  ~LocalServer();  // stop()
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Stops accepting, shuts down every open connection and waits for every
  // thread. Whatever a Serve waits on besides its connection must be
  // released by its owner before this.
  void stop();

  // The TCP port, and "127.0.0.1:<port>" (0 and "" for a Unix socket).
  int port() const { return port_; }
  std::string address() const;

 private:
  // Takes `listen_fd` and starts the accepting thread.
  static base::Result<std::unique_ptr<LocalServer>> start(int listen_fd, int port, std::string unix_path,
                                                          Threads threads, Serve serve);
  LocalServer(int listen_fd, int wake_fd, int port, std::string unix_path, Threads threads, Serve serve);
  void accept_loop();
  void serve_and_close(int fd);

  // Constant after construction.
  const int listen_fd_;
  const int wake_fd_;  // an eventfd that stop() signals to end the accept loop
  const int port_;
  const std::string unix_path_;
  const Threads threads_;
  const Serve serve_;

  std::mutex mu_;
  // Guarded by mu_.
  bool stopping_ = false;
  std::set<int> open_;                 // connections not yet closed
  std::vector<std::jthread> workers_;  // kPerConnection threads

  std::jthread acceptor_;
};

// Writes all of `bytes` to a socket (no SIGPIPE); false when the peer is gone.
bool send_all(int fd, std::string_view bytes);

}  // namespace testsupport
