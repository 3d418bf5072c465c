// "GET /pty": the live terminal of a workspace's coding-agent session over a
// WebSocket. Every connection runs its own tmux attach client, so viewers
// have their own terminal sizes; the broker lets one of them type, and that
// writer's size is the window's. Output
// leaves in numbered batches and is masked before anything leaves the agent.
//
// A connection holds one thread, its handler's: it waits on the attach
// client's terminal and on what the viewer sent at once. The viewer's
// messages are read on the I/O thread, which only files them in the
// connection's inbox.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/json.h"
#include "ptyx/attach_client.h"
#include "ptyx/broker.h"
#include "ptyx/coalescer.h"
#include "server/handlers.h"
#include "server/pty_output.h"
#include "workspace/service.h"

namespace ostrel::server {

namespace {

using Clock = std::chrono::steady_clock;

// Largest client message; a longer one closes the connection (1009).
constexpr uint64_t kPtyReadLimit = 65536;
// Output read in one go before the connection looks at the viewer's
// messages again. A read may take more than the batch threshold: the batch
// then leaves with all of it.
constexpr size_t kTerminalReadSize = 64 << 10;
// Keystrokes not yet typed past which the viewer's messages wait unread,
// so that a writer who sends faster than the terminal takes them holds up
// only itself.
constexpr size_t kMaxPendingKeys = 64 << 10;
// A viewer may ask for any size up to 65535 x 65535, but the writer's size
// becomes the shared window's, and tmux draws every client's terminal: past
// this it would spend seconds and gigabytes on every redraw.
constexpr int64_t kMaxTerminalSide = 1000;

constexpr std::string_view kTypeInput = "input";
constexpr std::string_view kTypeResize = "resize";
constexpr std::string_view kTypePing = "ping";

// What the viewer's messages leave for the connection's thread.
struct Inbox {
  std::string keys;  // from the writer, not yet typed
  size_t pending = 0;  // keys here and taken but not yet typed
  std::optional<std::pair<uint16_t, uint16_t>> size;  // rows, cols: the last resize asked for
  size_t pongs = 0;
  bool ended = false;   // the viewer's side has ended
  bool paused = false;  // no read in flight: keys were over their bound
};

// What the connection's thread shares with the I/O thread that reads the
// viewer's messages and with other connections' threads that send role
// notices; both may still be on their way when the handler has returned, so
// they hold it by shared ownership. It never holds the attach client, whose
// close waits for a child process.
struct PtyConnection : std::enable_shared_from_this<PtyConnection> {
  PtyConnection(std::unique_ptr<WebSocket> socket, std::chrono::milliseconds deadline, int wake_fd)
      : ws(std::move(socket)), write_deadline(deadline), wake(wake_fd) {}
  ~PtyConnection() { ::close(wake); }

  // Queues one frame, from any thread; the connection writes them in the
  // order queued. A frame that misses the deadline drops the connection:
  // its reads then fail and the handler ends, killing the attach client;
  // later sends fail at once.
  base::Status send(const protocol::PtyServerMessage& msg) {
    std::string text = base::json::to_json(msg);
    text.push_back('\n');
    return ws->write_text(text, write_deadline);
  }

  void read_next() {
    ws->read_async([self = shared_from_this()](base::Result<WebSocketMessage> frame) {
      self->on_message(std::move(frame));
    });
  }

  // On the I/O thread: files one message and starts the next read unless
  // the keys are over their bound.
  void on_message(base::Result<WebSocketMessage> frame) {
    bool more = false;
    {
      std::lock_guard lock(mu);
      if (!frame) {
        inbox.ended = true;
      } else {
        file(frame->data);
        more = inbox.pending < kMaxPendingKeys;
        inbox.paused = !more;
      }
    }
    if (more) read_next();
    wake_up();
  }

  // Under mu.
  void file(const std::string& data) {
    auto msg = base::json::from_json<protocol::PtyClientMessage>(data, base::json::Extent::kWholeText);
    if (!msg || !msg->valid()) return;
    if (msg->t == kTypeInput) {
      // Decided as the keys arrive: what a reader sent is never typed,
      // even once it has become the writer.
      if (!attachment.is_writer()) return;
      inbox.keys += msg->data;
      inbox.pending += msg->data.size();
    } else if (msg->t == kTypeResize) {
      inbox.size = {static_cast<uint16_t>(std::min(msg->rows, kMaxTerminalSide)),
                    static_cast<uint16_t>(std::min(msg->cols, kMaxTerminalSide))};
    } else if (msg->t == kTypePing) {
      inbox.pongs++;
    }
  }

  // Any thread; never blocks.
  void end() {
    {
      std::lock_guard lock(mu);
      inbox.ended = true;
    }
    wake_up();
  }
  void wake_up() {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  const std::unique_ptr<WebSocket> ws;
  const std::chrono::milliseconds write_deadline;
  const int wake;  // eventfd: the inbox changed
  // Set before the first read; then only read.
  ptyx::Attachment attachment;

  std::mutex mu;  // guards inbox
  Inbox inbox;
};

// Carries one connection on the handler's thread until the viewer's side
// ends: types what the writer sent, applies resizes, answers pings, and
// batches, masks and queues the terminal's output.
class Relay {
 public:
  Relay(PtyConnection& c, ptyx::AttachClient& term, const std::vector<std::string>& secrets,
        std::function<bool()> session_alive)
      : c_(c),
        term_(term),
        session_alive_(std::move(session_alive)),
        output_(secrets),
        batcher_(ptyx::kBatchInterval, ptyx::kBatchThreshold,
                 [this](uint64_t seq, std::string_view batch) { return send_output(seq, batch); }),
        buf_(kTerminalReadSize) {}

  void run() {
    while (take_inbox()) {
      claim_writer();
      type_keys();
      pollfd fds[2] = {{c_.wake, POLLIN, 0}, {-1, 0, 0}};
      bool typing = !keys_.empty() && !term_.read_only();
      if (output_open_) fds[1] = {term_.fd(), static_cast<short>(POLLIN | (typing ? POLLOUT : 0)), 0};
      int n = ::poll(fds, 2, poll_timeout());
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && fds[0].revents != 0) {
        uint64_t count;
        (void)!::read(c_.wake, &count, sizeof count);
      }
      if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_output();
      (void)batcher_.tick();
      release_held();
    }
    // Whatever was read goes out, in number order, before the connection
    // gives up its role and its attach client.
    (void)batcher_.flush();
    send_rest();
  }

 private:
  // Takes what the viewer sent; false once its side has ended.
  bool take_inbox() {
    std::optional<std::pair<uint16_t, uint16_t>> size;
    size_t pongs;
    {
      std::lock_guard lock(c_.mu);
      if (c_.inbox.ended) return false;
      keys_ += c_.inbox.keys;
      c_.inbox.keys.clear();
      size = std::exchange(c_.inbox.size, std::nullopt);
      pongs = std::exchange(c_.inbox.pongs, 0);
    }
    if (size) {
      // The viewer's own terminal; the window too when it is the writer's.
      (void)term_.resize(size->first, size->second);
      size_ = size;
      if (output_open_ && !term_.read_only()) (void)term_.size_window(size->first, size->second);
    }
    for (; pongs > 0; --pongs) (void)c_.send({.t = std::string(kPtyPong)});
    return true;
  }

  // Once this connection is the writer and its client is attached (it has
  // drawn), tmux takes its keys and its size, if it said one, becomes the
  // window's. A failure is tried again after the client's next output.
  void claim_writer() {
    if (!may_claim_ || !output_open_ || !term_.read_only() || !c_.attachment.is_writer()) return;
    may_claim_ = false;
    (void)term_.become_writer(size_);
  }

  // Types what fits now; the rest waits for the terminal to take more.
  // Keys for a client that has ended go nowhere.
  void type_keys() {
    if (keys_.empty()) return;
    if (output_open_ && term_.read_only()) return;  // until tmux takes them
    size_t typed = keys_.size();
    if (output_open_) {
      auto n = term_.write(keys_);
      if (n) typed = *n;
    }
    keys_.erase(0, typed);
    bool resume = false;
    {
      std::lock_guard lock(c_.mu);
      c_.inbox.pending -= std::min(typed, c_.inbox.pending);
      if (c_.inbox.paused && c_.inbox.pending < kMaxPendingKeys) {
        c_.inbox.paused = false;
        resume = true;
      }
    }
    // Typing is what makes room, so it is also what resumes the reading.
    if (resume) c_.read_next();
  }

  int poll_timeout() const {
    auto due = batcher_.due();
    if (!due) due = release_due();
    if (!due) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
  }

  // When what the masking holds back goes out: once the terminal has been
  // quiet for a while and every batch has left.
  std::optional<Clock::time_point> release_due() const {
    if (batcher_.due() || !output_.holding()) return std::nullopt;
    return last_output_ + ptyx::kHeldRelease;
  }

  // An idle screen is shown whole: the tail that could begin a secret goes
  // out, as a piece of its own, while the masking goes on watching it.
  void release_held() {
    auto due = release_due();
    if (!due || Clock::now() < *due) return;
    std::string text = output_.release_held();
    if (!text.empty()) (void)c_.send(output_message(batcher_.next_seq(), std::move(text)));
  }

  // One read takes what the terminal holds, up to the buffer's size; poll()
  // tells at once if more is there.
  void read_output() {
    auto n = term_.read(buf_);
    if (!n) {
      client_ended();
      return;
    }
    if (*n == 0) return;
    may_claim_ = true;
    last_output_ = Clock::now();
    (void)batcher_.write(std::string_view(buf_.data(), *n), last_output_);
  }

  // The attach client has ended. When the session itself has ended (not
  // just this client), the rest of the output goes out, then the exit
  // notice; the connection stays open either way.
  void client_ended() {
    output_open_ = false;
    if (session_alive_()) return;
    (void)batcher_.flush();
    send_rest();
    (void)c_.send({.t = std::string(kPtyExit), .code = 0});
  }

  // The batcher's send: one batch at a time, in number order. The frame
  // is built in a buffer kept from frame to frame.
  base::Status send_output(uint64_t seq, std::string_view batch) {
    std::string text = output_.take(batch);
    if (text.empty()) return {};  // the number is used all the same
    frame_.clear();
    base::json::append_json(frame_, output_message(seq, std::move(text)));
    frame_.push_back('\n');
    return c_.ws->write_text(frame_, c_.write_deadline);
  }

  // Sends what the masking still holds back, with the next number; the
  // batcher must have been flushed.
  void send_rest() {
    std::string rest = output_.flush();
    if (!rest.empty()) (void)c_.send(output_message(batcher_.next_seq(), std::move(rest)));
  }

  static protocol::PtyServerMessage output_message(uint64_t seq, std::string text) {
    return {.t = std::string(kPtyOutput), .data = std::move(text), .seq = static_cast<int64_t>(seq)};
  }

  PtyConnection& c_;
  ptyx::AttachClient& term_;
  const std::function<bool()> session_alive_;
  PtyOutput output_;
  ptyx::Coalescer batcher_;
  std::vector<char> buf_;
  std::string frame_;
  std::string keys_;  // taken from the inbox, not yet typed
  bool output_open_ = true;  // the attach client has not ended
  Clock::time_point last_output_;
  // The last size the viewer asked for (rows, cols); none until its first
  // resize, and until then it does not size the window.
  std::optional<std::pair<uint16_t, uint16_t>> size_;
  bool may_claim_ = false;  // output came since the last try at becoming the writer
};

}  // namespace

void pty(const HandlerContext& s, Request& req, ResponseWriter& w) {
  auto claims = query_claims(s, req);
  if (!claims) {
    write_error(w, 401, kCodeUnauthorized, kMsgInvalidToken);
    return;
  }
  const std::string workspace_id = claims->workspace_id;
  auto upgraded = w.upgrade_websocket();
  if (!upgraded) return;
  (*upgraded)->set_read_limit(kPtyReadLimit);

  auto term = ptyx::AttachClient::attach(s.service->tmux().settings(),
                                        workspace::Service::session_name(workspace_id));
  int wake = term ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (wake < 0) {  // the attach client is killed as `term` goes
    std::string text = base::json::to_json(protocol::PtyServerMessage{.t = std::string(kPtyExit), .code = 1});
    text.push_back('\n');
    (void)(*upgraded)->write_text(text, s.streams.pty_write_deadline);
    (*upgraded)->close_connection();
    return;
  }

  auto conn = std::make_shared<PtyConnection>(std::move(*upgraded), s.streams.pty_write_deadline, wake);
  conn->attachment = s.broker->attach(workspace_id, [weak = std::weak_ptr(conn)](bool writer) {
    if (auto c = weak.lock()) {
      (void)c->send({.t = std::string(kPtyRole), .writer = writer});
      c->wake_up();  // a writer now: its client takes keys and sizes the window
    }
  });
  // A connection dropped while no read is in flight (keys over their
  // bound, a write past its deadline) ends the relay too.
  uint64_t on_done = conn->ws->context()->on_done([weak = std::weak_ptr(conn)] {
    if (auto c = weak.lock()) c->end();
  });
  conn->read_next();

  workspace::Service* service = s.service;
  Relay relay(*conn, **term, service->redaction_secrets(), [service, workspace_id] {
    return service->session_alive(base::Context::background(), workspace_id);
  });
  relay.run();

  conn->ws->context()->remove_callback(on_done);
  conn->attachment.detach();
  (void)(*term)->close();  // kills and reaps the attach client; the session lives on
  conn->ws->close_connection();
}

}  // namespace ostrel::server
