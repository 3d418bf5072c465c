// "GET /events" (server-sent events) and "GET /events-ws" (WebSocket): one
// workspace's conversation as it happens. The token is checked once, when
// the stream opens; the stream then outlives the token's expiry.
#include <string>
#include <vector>

#include "server/event_stream.h"
#include "server/handlers.h"

namespace ostrel::server {

namespace {

// Largest client message on an event WebSocket; a longer one closes it (1009).
constexpr uint64_t kEventsReadLimit = 65536;

}  // namespace

void events(const HandlerContext& s, Request& req, ResponseWriter& w) {
  auto claims = query_claims(s, req);
  if (!claims) {
    write_error(w, 401, kCodeUnauthorized, kMsgInvalidToken);
    return;
  }
  int64_t resume = sse_resume_point(req);
  // Our frame always streams; a failure here means the client is gone.
  auto stream = w.start_event_stream();
  if (!stream) return;

  EventStream& out = **stream;
  // Blocks of a burst join one text and one write. The text is let go
  // after each write rather than kept, at its largest, while the stream
  // waits.
  std::string batch;
  EventWriter writer{
      .add = [&](int64_t id, std::string_view json) { append_sse_event(batch, id, json); },
      .send =
          [&] {
            bool ok = out.send(batch).has_value();
            batch = std::string();
            return ok;
          },
      .keepalive = [&] { return out.send(kSseKeepalive).has_value(); },
  };
  stream_events(s, req.ctx, claims->workspace_id, resume, writer);
}

void events_ws(const HandlerContext& s, Request& req, ResponseWriter& w) {
  auto claims = query_claims(s, req);
  if (!claims) {
    write_error(w, 401, kCodeUnauthorized, kMsgInvalidToken);
    return;
  }
  int64_t resume = ws_resume_point(req);
  auto upgraded = w.upgrade_websocket();
  if (!upgraded) return;
  WebSocket& ws = **upgraded;

  const StreamSettings& t = s.streams;
  ws.set_read_limit(kEventsReadLimit);
  ws.set_read_deadline(WebSocket::Clock::now() + t.ws_read_deadline);
  ws.set_pong_extends_read_deadline(t.ws_read_deadline);

  // The client is only drained (which also answers its close frame and
  // notes pongs); when a read fails -- deadline, close, lost connection, a
  // message over the limit -- the request's context ends, and the stream
  // with it.
  ws.drain();

  // Each event is a frame of its own; the frames of a burst are queued on
  // the connection at once, and the calls return.
  std::vector<std::string> frames;
  EventWriter writer{
      .add = [&](int64_t id, std::string_view json) { frames.push_back(ws_event_frame(id, json)); },
      .send =
          [&] {
            bool ok = ws.write_texts(std::move(frames), t.ws_write_deadline).has_value();
            frames.clear();
            return ok;
          },
      .keepalive = [&] { return ws.ping(t.ws_write_deadline).has_value(); },
  };
  stream_events(s, req.ctx, claims->workspace_id, resume, writer);

  // No close frame from our side: the connection is simply closed, which
  // also ends the pending read.
  ws.close_connection();
}

}  // namespace ostrel::server
