// The event-stream loop: state event, batches of events, keepalives.
#include "server/event_stream.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "protocol/protocol.h"
#include "server/server.h"
#include "workspace/service.h"

namespace ostrel::server {

int64_t parse_resume_point(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  // from_chars takes no sign of its own here: a second sign or a "-" fails.
  if (s.empty() || s.front() < '0' || s.front() > '9') return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return value > 0 ? value : 0;
}

int64_t sse_resume_point(const Request& req) {
  int64_t from_header = parse_resume_point(req.headers.get(kLastEventIdHeader));
  if (from_header > 0) return from_header;
  return parse_resume_point(req.query_first(kLastEventIdParam));
}

int64_t ws_resume_point(const Request& req) {
  return parse_resume_point(req.query_first(kLastEventIdParam));
}

void append_sse_event(std::string& out, int64_t id, std::string_view json) {
  fmt::format_to(std::back_inserter(out), "id: {}\ndata: {}\n\n", id, json);
}

std::string ws_event_frame(int64_t id, std::string_view json) {
  return fmt::format("{{\"id\":\"{}\",\"data\":{}}}\n", id, json);
}

namespace {

// Events ready at once are batched up to about this many bytes of JSON; the
// rest wait in the queue for the next write. A batch waiting for room in the
// connection's write queue is held in memory, so it stays small beside it:
// a stream whose client reads nothing should hold little more for it.
constexpr size_t kBatchBytes = 16 << 10;

}  // namespace

void run_event_loop(const base::ContextPtr& ctx, const std::string& workspace_id,
                    int64_t resume_point, const conversation::PathFunc& transcript,
                    const EventWriter& writer, const EventLoopTimings& timings) {
  if (resume_point <= 0) {
    protocol::WorkspaceStateChanged state;
    state.workspace_id = workspace_id;
    state.state = std::string(transcript().path.empty() ? kStateStarting : kStateRunning);
    writer.add(0, base::json::to_json(state));
    if (!writer.send()) return;
    resume_point = 0;
  }

  // The watcher lives exactly as long as this loop: its context is ended and
  // its thread joined on every way out, so a client that went away frees it
  // at once.
  auto watch_ctx = base::Context::with_cancel(ctx);
  conversation::EventQueue queue(conversation::kQueueCapacity);
  std::jthread watcher_thread([&, watch_ctx] {
    conversation::Watcher watcher(transcript, resume_point, timings.poll);
    watcher.run(watch_ctx, queue);
  });
  // Destroyed before the thread is joined: the watcher ends first.
  struct EndWatcher {
    base::ContextPtr ctx;
    ~EndWatcher() { ctx->cancel(); }
  } end_watcher{watch_ctx};

  auto next_keepalive = base::Clock::now() + timings.keepalive;
  while (!ctx->done()) {
    // Never sleeps longer than one poll of the watcher: a wake-up that the
    // queue misses then delays an event by one poll at most, instead of
    // holding it until the next keepalive.
    auto wake = std::min(next_keepalive, base::Clock::now() + timings.poll);
    auto event = queue.pop_until(ctx, wake);
    if (ctx->done()) break;
    if (event) {
      // Whatever else is already queued leaves in the same write.
      std::string json;  // each event's text in turn
      size_t batched = 0;
      do {
        json.clear();
        base::json::append_json(json, event->message);
        writer.add(event->id, json);
        batched += json.size();
      } while (batched < kBatchBytes && (event = queue.try_pop()));
      if (!writer.send()) break;
      continue;
    }
    auto now = base::Clock::now();
    if (now < next_keepalive) continue;
    if (!writer.keepalive()) break;
    // A rhythm, not a delay after each write; ticks missed while a write
    // blocked are dropped rather than sent in a burst.
    next_keepalive += timings.keepalive;
    if (next_keepalive <= now) next_keepalive = now + timings.keepalive;
  }
}

void stream_events(const HandlerContext& s, const base::ContextPtr& ctx, const std::string& workspace_id,
                   int64_t resume_point, const EventWriter& writer) {
  workspace::Service* service = s.service;
  auto transcript = [service, workspace_id] { return service->transcript(workspace_id); };
  run_event_loop(ctx, workspace_id, resume_point, transcript, writer,
                 {.keepalive = s.streams.keepalive, .poll = s.streams.transcript_poll});
}

}  // namespace ostrel::server
