// The agent's client of the jcode engine: one Unix-domain stream socket with
// newline-delimited JSON both ways, a handshake, requests that wait for their
// reply, fire-and-forget requests and a queue of the engine's events.
//
// Frame ids count from 0 per connection, shared by waiting and
// fire-and-forget requests. A reply is told from an event by "reply_to"; a
// reply that nobody waits for any more goes to the event queue like an event.
// The client never reconnects: the first read failure (end of stream
// included) shuts it down, after which every request fails with the closed
// error and the event queue is closed once drained.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "conversation/queue.h"
#include "jcode/wire.h"

namespace ostrel::jcode {

inline constexpr char kDefaultClientName[] = "ostrel-agent";
inline constexpr size_t kEventQueueSize = 1024;

using EventQueue = conversation::BoundedQueue<Frame>;

struct ClientOptions {
  // How long a request waits for its reply (the caller's context may end it sooner).
  std::chrono::milliseconds request_timeout{30000};
  // The longest line the engine may send; a longer one ends the connection
  // rather than growing without bound.
  size_t max_line_bytes = size_t{64} << 20;
};

class Client {
 public:
  // Connects to the socket at `socket_path`, starts the reader and runs the
  // handshake as `name` (kDefaultClientName when empty).
  static base::Result<std::shared_ptr<Client>> dial(const base::ContextPtr& ctx,
                                                    const std::string& socket_path,
                                                    const std::string& name,
                                                    ClientOptions options = {});

  ~Client();  // closes the client and waits for its reader
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fires the stop signal and shuts the socket down, which wakes the reader;
  // the reader then shuts the client down. Safe to call more than once.
  void close();

  // The engine's name and capabilities from the handshake.
  const std::string& server() const { return server_; }
  const std::vector<std::string>& capabilities() const { return capabilities_; }

  // The engine's events, up to kEventQueueSize waiting. While it is full the
  // reader waits (and reads nothing more from the socket). Closed, once
  // drained, when the client has shut down.
  EventQueue& events() { return events_; }

  // "create_session" in `working_dir`, answered by "attached".
  base::Result<SessionInfo> create_session(const base::ContextPtr& ctx,
                                           const std::string& working_dir);
  // "send_message" to the engine session, without waiting for anything.
  base::Status send_message(const std::string& session_id, const std::string& content);

 private:
  // A waiting request's reply slot: room for exactly one frame; closed by the
  // shutdown.
  using ReplySlot = conversation::BoundedQueue<Frame>;

  Client(int fd, ClientOptions options);

  base::Result<Frame> request(const base::ContextPtr& ctx, const Request& request);
  // As request(), with an "error" reply turned into a failure.
  base::Result<Frame> request_ok(const base::ContextPtr& ctx, const Request& request);
  base::Status notify(const Request& request);
  base::Status write_frame(int64_t id, const Request& request);
  base::Status handshake(const base::ContextPtr& ctx, const std::string& name);

  void read_loop();
  void dispatch(std::string_view line);
  void shutdown(std::optional<base::Error> failure);
  // The error of every request after the shutdown. Caller holds mu_.
  base::Error closed_error() const;

  // Constant after construction.
  const int fd_;
  const ClientOptions options_;
  // Fired once by close() or the shutdown; ends a wait for room in the queue.
  const base::ContextPtr stop_;
  EventQueue events_{kEventQueueSize};

  // Set by the handshake, before dial() hands the client out.
  std::string server_;
  std::vector<std::string> capabilities_;

  // Held while one frame is written, so frames never interleave.
  std::mutex write_mu_;

  // State below is protected by mu_ (never held while writing or waiting).
  mutable std::mutex mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<ReplySlot>> pending_;
  bool closed_ = false;
  std::optional<base::Error> close_err_;

  std::jthread reader_;  // joined by the destructor, before fd_ is closed
};

}  // namespace ostrel::jcode
