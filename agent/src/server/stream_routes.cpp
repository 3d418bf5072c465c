// "GET /events" (server-sent events) and "GET /events-ws" (WebSocket): one
// workspace's conversation as it happens. The token is checked once, when
// the stream opens; the stream then outlives the token's expiry.
#include <thread>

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
  auto send = [&](int64_t id, std::string_view json) {
    return out.send(sse_event_block(id, json)).has_value();
  };
  auto keepalive = [&] { return out.send(kSseKeepalive).has_value(); };
  stream_events(s, req.ctx, claims->workspace_id, resume, send, keepalive);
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

  // The reader only drains the client (which also answers its close frame and
  // notes pongs); when a read fails -- deadline, close, lost connection, a
  // message over the limit -- the stream ends.
  auto stream_ctx = base::Context::with_cancel(req.ctx);
  std::jthread reader([&ws, stream_ctx] {
    while (ws.read()) {
    }
    stream_ctx->cancel();
  });

  // Both queue their frame on the connection and return.
  auto send = [&](int64_t id, std::string_view json) {
    return ws.write_text(ws_event_frame(id, json), t.ws_write_deadline).has_value();
  };
  auto keepalive = [&] { return ws.ping(t.ws_write_deadline).has_value(); };
  stream_events(s, stream_ctx, claims->workspace_id, resume, send, keepalive);

  stream_ctx->cancel();
  // No close frame from our side: the connection is simply closed, which
  // also ends the reader's pending read.
  ws.close_connection();
  reader.join();
}

}  // namespace ostrel::server
