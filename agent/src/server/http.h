// The HTTP side of the agent as its handlers see it, free of any network
// library: a parsed request, a writer for the answer, and the two streaming
// forms (server-sent events and WebSockets).
//
// Handlers are plain blocking functions. They run on the frame's worker pool,
// never on an I/O thread, so they may wait for processes, locks and sleeps.
// The blocking calls of EventStream and WebSocket only wait for I/O that runs
// asynchronously on the connection's own strand; calling them from an I/O
// thread is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"

namespace ostrel::server {

// Header fields in the order received or set; names are compared without
// regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name.
  void set(std::string name, std::string value);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Reads the body of one request for its handler; made by the frame.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body. Errors: longer than the route allows
  // (body_too_large_error()), the client gone, or the body not arrived
  // within the read deadline.
  virtual base::Result<std::string> read() = 0;
};

// "request body too large"; compare with Error::is.
const base::Error& body_too_large_error();

struct Request {
  std::string method;  // as sent, e.g. "GET"; HEAD requests keep "HEAD"
  std::string target;  // as sent: path and query, still percent-encoded
  std::vector<std::string> segments;  // the path's segments, each percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // percent-decoded, in order
  std::vector<std::pair<std::string, std::string>> path_params;  // e.g. {"id", "ws1"}
  Headers headers;
  // Set by the frame. No body is read before a handler asks for it, so a
  // client that fails the token check never has its body read.
  std::shared_ptr<BodyReader> body_reader;
  // Set by the frame: the head says the request has no body, so it is known
  // before any read (and on the I/O thread).
  bool no_body = false;

  // Ends when the client goes away, and when the handler has returned.
  base::ContextPtr ctx;
  // Set by `authed` once the Bearer token is verified.
  std::optional<protocol::OstrelTokenClaims> claims;

  // The first value of a query parameter, or nullopt when there is none.
  std::optional<std::string> query_first(std::string_view name) const;
  // The first value of a query parameter, or "" when there is none.
  std::string query_value(std::string_view name) const;
  // A path parameter of the matched route ("id"), or "".
  std::string path_value(std::string_view name) const;

  // The body, read whole on the first call and kept for later ones. Ask only
  // after the route's token and scope checks. Without a reader the body is
  // what set_body() gave, or empty.
  const base::Result<std::string>& body();
  void set_body(std::string text);

 private:
  std::optional<base::Result<std::string>> body_;
};

// Fills target, segments and query from the request target (origin or
// absolute form; a fragment is dropped). False when the path holds a control
// character or a malformed percent escape; any other target parses (one
// without an absolute path has no segments).
bool parse_target(std::string_view target, Request& req);

// Decodes a query as "&"-separated pairs (empty ones skipped), name and
// value split at the first "=", "+" read as a blank, percent escapes decoded.
// A pair with a malformed escape is left out; the others stay, in order.
void parse_query(std::string_view query, std::vector<std::pair<std::string, std::string>>& out);

// Server-sent events of one request, started by ResponseWriter::start_event_stream.
// Safe to use from one thread at a time; callers serialise their writes.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Queues `block` (already formatted events) and returns; blocks queued
  // together leave in one write. Waits only while the connection holds more
  // than its bound queued (back-pressure). An error once the client is gone
  // or a write did not finish within the frame's write deadline (the client
  // is then dropped), and always for a HEAD request.
  virtual base::Status send(std::string_view block) = 0;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

// A WebSocket connection, made by ResponseWriter::upgrade_websocket. One
// thread may read while another writes; writes (text, ping, close) are
// serialised inside, so at most one is in flight. Dropping the object closes
// the network connection without a close frame.
class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~WebSocket() = default;

  // Largest client message in bytes; a longer one fails the read and the
  // connection is closed with status 1009.
  virtual void set_read_limit(uint64_t bytes) = 0;
  // Reads fail once `deadline` has passed (and the connection is dropped);
  // nullopt removes the deadline.
  virtual void set_read_deadline(std::optional<Clock::time_point> deadline) = 0;
  // Each pong that a read receives moves the read deadline to `extension`
  // after its arrival; zero turns this off.
  virtual void set_pong_extends_read_deadline(Clock::duration extension) = 0;

  // The next data message. Pings are answered and pongs noted inside; a close
  // frame from the client is answered and ends the connection (an error).
  virtual base::Result<WebSocketMessage> read() = 0;
  // The same without holding a thread: `done` gets what read() would return,
  // on the connection's I/O thread, so it must not block; it may start the
  // next read. One read at a time, of either kind. Unlike read(), it may be
  // called from an I/O thread.
  virtual void read_async(std::function<void(base::Result<WebSocketMessage>)> done) = 0;
  // Queues one text frame and returns; frames leave in the order queued,
  // from any thread. Waits only while the connection holds more than its
  // bound queued (back-pressure). With a timeout, a write that has not
  // finished in time from its start drops the connection. An error once the
  // connection has failed or is closing.
  virtual base::Status write_text(std::string_view text,
                                  std::optional<Clock::duration> timeout = std::nullopt) = 0;
  // Queues one text frame for each of `texts`, in order and all at once, as
  // write_text does for one (the timeout applies to each frame's write).
  virtual base::Status write_texts(std::vector<std::string> texts,
                                   std::optional<Clock::duration> timeout = std::nullopt) = 0;
  // Queues a ping control frame with an empty payload, as write_text does.
  virtual base::Status ping(std::optional<Clock::duration> timeout = std::nullopt) = 0;
  // From now on reads and drops every message on the connection's own
  // thread, for a caller that only writes: pings and a close are still
  // answered and pongs noted. The first read that fails ends context(), as
  // read() does. Not to be mixed with read().
  virtual void drain() = 0;
  // A close frame with `code` and `reason` after what is queued, then the
  // connection is closed. Waits for the close frame's write.
  virtual base::Status close(uint16_t code, std::string_view reason) = 0;
  // Closes the network connection, without a close frame, once the frames
  // already queued are out; nothing more is queued.
  virtual void close_connection() = 0;
  // Ends when a read fails, the connection is closed, or the request ends.
  virtual const base::ContextPtr& context() const = 0;
};

// The answer to one request. A plain answer is sent after the handler
// returns; the streaming forms take over the connection at once.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Header fields of the plain answer.
  virtual Headers& headers() = 0;
  // Sets the plain answer; only the first call counts, and none after a
  // stream was started. A handler that calls nothing answers 200 empty.
  virtual void write(int status, std::string body) = 0;
  // Sends status 200 with "Content-Type: text/event-stream", "Cache-Control:
  // no-cache, no-transform", "Connection: keep-alive", "X-Accel-Buffering: no"
  // and a chunked body at once. An HTTP/1.0 client gets no "Connection" field
  // and a body that ends with the connection; a HEAD request gets the header
  // only, and the request's context ends at once. The connection is closed
  // after the handler returns.
  virtual base::Result<std::unique_ptr<EventStream>> start_event_stream() = 0;
  // Upgrades the request (every "Origin" is accepted; no subprotocol, no
  // compression). On failure the WebSocket layer has already answered.
  virtual base::Result<std::unique_ptr<WebSocket>> upgrade_websocket() = 0;
};

}  // namespace ostrel::server
