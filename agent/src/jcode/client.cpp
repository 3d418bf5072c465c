// The jcode client: socket, handshake, requests and the reader.
#include "jcode/client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>


namespace ostrel::jcode {

namespace {

constexpr size_t kReadBuffer = 4096;
constexpr char kEndOfStream[] = "EOF";

base::Result<int> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::fail("connect: socket path too long");
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::errno_error("socket", errno));
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(base::errno_error("connect", err));
  }
  return fd;
}

}  // namespace

Client::Client(int fd, ClientOptions options)
    : fd_(fd), options_(options), stop_(base::Context::with_cancel(nullptr)) {
  reader_ = std::jthread([this] { read_loop(); });
}

Client::~Client() {
  close();
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

base::Result<std::shared_ptr<Client>> Client::dial(const base::ContextPtr& ctx,
                                                   const std::string& socket_path,
                                                   const std::string& name,
                                                   ClientOptions options) {
  base::Result<int> fd = ctx->done() ? std::unexpected(*ctx->err()) : connect_unix(socket_path);
  if (!fd) {
    return std::unexpected(base::wrapf(fd.error(), "jcode: dial {}: {} (is `jcode api-bridge` running?)",
                                       socket_path, fd.error().message()));
  }
  std::shared_ptr<Client> client(new Client(*fd, options));
  if (auto st = client->handshake(ctx, name.empty() ? kDefaultClientName : name); !st) {
    client->close();
    return std::unexpected(st.error());
  }
  return client;
}

base::Status Client::handshake(const base::ContextPtr& ctx, const std::string& name) {
  Request hello{.req = std::string(kReqHello),
                .min_version = kWireVersion,
                .max_version = kWireVersion,
                .client = name};
  auto reply = request(ctx, hello);
  if (!reply) return std::unexpected(reply.error().prefixed("jcode: handshake"));
  if (reply->ev != kEvHelloOk) {
    return base::fail(fmt::format("jcode: handshake: unexpected reply {}: {}", base::quote(reply->ev),
                                  reply->message));
  }
  // The engine's version is not checked: it agreed to the range we gave.
  auto ok = payload<HelloOk>(*reply);
  if (!ok) return std::unexpected(ok.error().prefixed("jcode: handshake decode"));
  server_ = std::move(ok->server);
  capabilities_ = std::move(ok->capabilities);
  return {};
}

void Client::close() {
  stop_->cancel();
  // Closing the descriptor would not wake a reader blocked in read(), and its
  // number could be reused under a writer; shutting the socket down does wake
  // it, and the descriptor itself lives until the destructor.
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<SessionInfo> Client::create_session(const base::ContextPtr& ctx,
                                                 const std::string& working_dir) {
  Request r{.req = std::string(kReqCreateSession), .working_dir = working_dir};
  auto reply = request_ok(ctx, r);
  if (!reply) return std::unexpected(reply.error());
  if (reply->ev != kEvAttached) {
    return base::fail(fmt::format("jcode: {}: expected attached, got {}", r.req, base::quote(reply->ev)));
  }
  auto attached = payload<Attached>(*reply);
  if (!attached) return std::unexpected(attached.error().prefixed(fmt::format("jcode: {} decode", r.req)));
  // A session without an id could never be told apart from another one.
  if (attached->session.session_id.empty()) {
    return base::fail(fmt::format("jcode: {}: attached reply without a session id", r.req));
  }
  return std::move(attached->session);
}

base::Status Client::send_message(const std::string& session_id, const std::string& content) {
  return notify(Request{.req = std::string(kReqSendMessage), .session_id = session_id, .content = content});
}

base::Result<Frame> Client::request(const base::ContextPtr& ctx, const Request& r) {
  auto slot = std::make_shared<ReplySlot>(1);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
    id = next_id_++;
    pending_[id] = slot;
  }
  if (auto st = write_frame(id, r); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return std::unexpected(st.error());
  }

  auto deadline = base::Clock::now() + options_.request_timeout;
  if (auto reply = slot->pop_until(ctx, deadline)) return std::move(*reply);
  {
    std::lock_guard lock(mu_);
    if (pending_.erase(id) == 0) {
      // The reader took the entry and filled or closed the slot under mu_ just
      // as the wait gave up: the reply, when it came, is ours.
      if (auto reply = slot->try_pop()) return std::move(*reply);
    }
  }
  if (slot->closed()) {
    std::lock_guard lock(mu_);
    return std::unexpected(closed_error());
  }
  base::Error cause = ctx->err().value_or(base::deadline_exceeded_error());
  return std::unexpected(cause.prefixed(fmt::format("jcode: {}", r.req)));
}

base::Result<Frame> Client::request_ok(const base::ContextPtr& ctx, const Request& r) {
  auto reply = request(ctx, r);
  if (reply && reply->ev == kEvError) {
    return base::fail(fmt::format("jcode: {}: {} ({})", r.req, reply->message, reply->code));
  }
  return reply;
}

base::Status Client::notify(const Request& r) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
    id = next_id_++;
  }
  return write_frame(id, r);
}

base::Status Client::write_frame(int64_t id, const Request& r) {
  std::string frame = encode_frame(id, r);
  std::lock_guard lock(write_mu_);
  size_t done = 0;
  while (done < frame.size()) {
    // No SIGPIPE when the engine has gone: the failure is answered instead.
    ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::errno_error(fmt::format("jcode: write {}", r.req), errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

void Client::read_loop() {
  std::string line;
  char buf[kReadBuffer];
  std::optional<base::Error> failure;
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!line.empty()) dispatch(line);  // a last line without its line feed
      failure = n == 0 ? base::Error(kEndOfStream) : base::errno_error("read", errno);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = chunk.find('\n')) != std::string_view::npos) {
      if (line.empty()) {
        dispatch(chunk.substr(0, eol));
      } else {
        line.append(chunk.substr(0, eol));
        dispatch(line);
        line.clear();
      }
      chunk.remove_prefix(eol + 1);
    }
    line.append(chunk);
    if (line.size() > options_.max_line_bytes) {
      failure = base::errorf("jcode: line from engine longer than {} bytes", options_.max_line_bytes);
      break;
    }
  }
  // A read that failed because we closed the socket ourselves is no failure
  // of the engine.
  if (stop_->done()) failure.reset();
  shutdown(std::move(failure));
}

void Client::dispatch(std::string_view line) {
  if (line.empty()) return;
  auto frame = decode_frame(line);
  if (!frame) return;  // not a frame: dropped, the connection goes on
  if (frame->reply_to) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*frame->reply_to);
    if (it != pending_.end()) {
      // The slot has room for this one frame, so this never waits.
      it->second->push(stop_, std::move(*frame));
      pending_.erase(it);
      return;
    }
  }
  // An event, or a reply that nobody waits for any more. Waits while the
  // queue is full; dropped once the client stops.
  events_.push(stop_, std::move(*frame));
}

void Client::shutdown(std::optional<base::Error> failure) {
  std::map<int64_t, std::shared_ptr<ReplySlot>> waiting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_err_ = std::move(failure);
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) slot->close();
  stop_->cancel();
  events_.close();
  ::shutdown(fd_, SHUT_RDWR);
}

base::Error Client::closed_error() const {
  if (!close_err_) return base::Error("jcode: client closed");
  return close_err_->prefixed("jcode: connection closed");
}

}  // namespace ostrel::jcode
