// The poll loop behind RequestServer.
#include "lib/request_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <vector>

#include "base/log.h"

namespace ostrel::lib {
namespace {

using Clock = std::chrono::steady_clock;

// One recv per connection per round reads at most this much; the handler is then given the whole
// request so far.
constexpr size_t kReadChunk = 4096;
// After running out of descriptors, the listener rests this long instead of
// spinning on a backlog it cannot accept.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// in gathers the request until a reply; then out is sent from written onward, polling switches to
// POLLOUT and the deadline becomes the answer deadline.
struct Connection {
  int fd;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  size_t written = 0;
  bool answering = false;
};

// -1 marks the listener closed for the loop's checks and makes a second call a no-op.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::unique_ptr<RequestServer>> RequestServer::start(int listen_fd, Handler handler,
                                                                   Options options, Admit admit) {
  int wake[2];
  // Non-blocking so the accept loop ends on EAGAIN; a failure closes listen_fd here, so the call
  // takes ownership either way.
  if (::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK) != 0 ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    base::Error err(base::system_text(errno));
    ::close(listen_fd);
    return base::fail(err);
  }
  return std::unique_ptr<RequestServer>(new RequestServer(listen_fd, wake[0], wake[1], std::move(handler),
                                                          options, std::move(admit)));
}

RequestServer::RequestServer(int listen_fd, int wake_read, int wake_write, Handler handler,
                             Options options, Admit admit)
    : listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      handler_(std::move(handler)),
      options_(options),
      admit_(std::move(admit)),
      thread_([this] { serve(); }) {}

RequestServer::~RequestServer() {
  (void)!::write(wake_write_, "x", 1);
  thread_.join();
  close_fd(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

bool RequestServer::finished() const { return finished_.load(); }

void RequestServer::serve() {
  std::list<Connection> conns;
  Clock::time_point accept_resume{};
  bool stopping = false;
  auto drop_all_but = [&](const Connection* keep) {
    for (auto it = conns.begin(); it != conns.end();) {
      if (&*it == keep) {
        ++it;
      } else {
        ::close(it->fd);
        it = conns.erase(it);
      }
    }
  };

  // After a stop the loop only finishes the remaining answer.
  while (!(stopping && conns.empty())) {
    auto now = Clock::now();
    bool accepting = listen_fd_ >= 0 && conns.size() < options_.max_connections && now >= accept_resume;
    std::vector<pollfd> fds;
    fds.push_back({wake_read_, POLLIN, 0});
    // Index 1 is always the listener, set to -1 when not accepting so poll skips it; connections
    // follow from index 2 in list order.
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    Clock::time_point next = now + std::chrono::hours(1);
    if (listen_fd_ >= 0 && !accepting && now < accept_resume) next = accept_resume;
    for (const Connection& c : conns) {
      fds.push_back({c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    // The cast rounds down, so 1 ms is added: 99.6 ms left gives 99 + 1 = 100, and poll does not
    // wake just short of the deadline.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
    // On EINTR n is negative, so no revents are read for connections and only their deadlines are
    // checked.
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;  // the destructor wants us gone
    now = Clock::now();

    // Connections first: a stopping answer closes the listener before any
    // further accept.
    size_t i = 2;
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      Connection& c = *it;
      short ev = n > 0 ? fds[i].revents : 0;
      bool drop = false;
      if (ev != 0 && !c.answering) {
        char buf[kReadChunk];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        bool ended = got == 0;
        if (got > 0) c.in.append(buf, static_cast<size_t>(got));
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
          drop = true;
        } else if (c.in.size() > options_.max_request) {
          drop = true;
        } else if (got > 0 || ended) {
          std::optional<ServerReply> reply = handler_(c.in, ended);
          // Keep reading for more, unless the peer has ended its side.
          if (!reply) {
            drop = ended;
          } else {
            c.out = std::move(reply->bytes);
            c.answering = true;
            c.deadline = now + options_.answer_deadline;
            // Only the first stopping reply counts; the listener is closed before after_stop runs,
            // so later connects are refused.
            if (reply->stop && !stopping) {
              stopping = true;
              close_fd(listen_fd_);
              drop_all_but(&c);
              if (reply->after_stop) reply->after_stop();
              break;  // the others' poll entries went with them; c is served next round
            }
          }
        }
      } else if (ev != 0 && c.answering) {
        ssize_t put = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put > 0) c.written += static_cast<size_t>(put);
        if (put < 0 && errno != EAGAIN && errno != EINTR) drop = true;
        // The connection is closed once its whole answer is written.
        if (c.written == c.out.size()) drop = true;
      }
      // Checked even without events, so idle clients are closed too.
      if (!drop && now >= c.deadline) drop = true;
      if (drop) {
        ::close(c.fd);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping) continue;

    if (accepting && n > 0 && fds[1].revents != 0) {
      while (conns.size() < options_.max_connections) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          int err = errno;
          // These end this round's accepting without a pause.
          if (err == EAGAIN || err == EINTR || err == ECONNABORTED) break;
          // Out of descriptors or memory: logged, and the listener goes on
          // after a pause.
          base::logf("accept: {}", base::system_text(err));
          accept_resume = now + kAcceptPause;
          break;
        }
        // A refused client is closed and accepting goes on.
        if (admit_ && !admit_(fd)) {
          ::close(fd);
          continue;
        }
        conns.push_back({.fd = fd, .deadline = now + options_.request_deadline});
      }
    }
  }
  for (Connection& c : conns) ::close(c.fd);
  close_fd(listen_fd_);
  // Set only when a stopping reply ended the loop; a wake from the destructor or a poll error
  // leaves it false.
  if (stopping) finished_.store(true);
}

}  // namespace ostrel::lib
