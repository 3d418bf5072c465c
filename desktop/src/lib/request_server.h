// A small server for local connections that each send one request and get
// one answer: the loopback sign-in listener and the single-instance socket.
// It runs on a thread of its own and serves its connections side by side, so
// a connection that sends nothing (a browser's preconnect) holds up no other;
// each one gets a deadline to finish its request and another to take its
// answer, and is closed when either passes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <memory>
#include <thread>

#include "base/error.h"

namespace ostrel::lib {

struct ServerReply {
  std::string bytes;  // written, then the connection is closed
  // Last answer: the listening socket is closed at once, every other
  // connection is dropped, `after_stop` runs, and the server ends once the
  // answer is written.
  bool stop = false;
  std::function<void()> after_stop;
};

class RequestServer {
 public:
  struct Options {
    std::chrono::milliseconds request_deadline{std::chrono::seconds(5)};
    std::chrono::milliseconds answer_deadline{std::chrono::seconds(5)};
    size_t max_request = 16 * 1024;  // a longer request is dropped unanswered
    size_t max_connections = 16;     // more wait in the listen backlog
  };
  // What a connection sent so far, and whether it has shut down its side;
  // nullopt while more must come (a connection that ended is then dropped).
  using Handler = std::function<std::optional<ServerReply>(std::string_view received, bool ended)>;
  // Checked on each accepted connection; a refused one is closed at once.
  using Admit = std::function<bool(int fd)>;

  // Takes ownership of `listen_fd`, a listening stream socket (closed also
  // on failure), and starts serving. Handler and admit run on the server's
  // thread.
  static base::Result<std::unique_ptr<RequestServer>> start(int listen_fd, Handler handler,
                                                            Options options, Admit admit = {});
  // Stops serving (an answer being written is cut short), closes every
  // socket and joins the thread.
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // True once a stopping answer was handed over and the server has ended.
  bool finished() const;

 private:
  RequestServer(int listen_fd, int wake_read, int wake_write, Handler handler, Options options,
                Admit admit);
  void serve();

  int listen_fd_;  // server thread only, until it is joined
  // Constant after construction. The destructor writes to wake_write_ to end serve().
  const int wake_read_;
  const int wake_write_;
  const Handler handler_;
  const Options options_;
  const Admit admit_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: started when everything above is set
};

}  // namespace ostrel::lib
