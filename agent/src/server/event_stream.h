// The loop shared by the two event-stream routes: an optional state event,
// then every conversation message that the transcript watcher finds, each
// tagged with its event id, and a keepalive at a fixed rhythm. The routes
// only supply how events and a keepalive are written.
//
// Event ids are byte offsets just past a record's line in the transcript, so
// a client that gives an id back resumes right after that record; the state
// event has id 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "conversation/watcher.h"

namespace ostrel::server {

struct HandlerContext;
struct Request;

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kSseKeepalive = ": keepalive\n\n";
inline constexpr std::string_view kLastEventIdHeader = "Last-Event-ID";
inline constexpr std::string_view kLastEventIdParam = "lastEventId";

// A resume point: a positive decimal number (one leading "+" allowed) that
// fits a signed 64-bit integer. Anything else -- absent, empty, not such a
// number, too large, 0, negative -- means "from the start" and gives 0.
int64_t parse_resume_point(std::optional<std::string_view> text);

// The resume point of "GET /events": a valid header wins; an absent, invalid
// or zero header leaves the choice to the query parameter.
int64_t sse_resume_point(const Request& req);
// The resume point of "GET /events-ws": the query parameter only.
int64_t ws_resume_point(const Request& req);

// Appends "id: ID\ndata: JSON\n\n" to `out` (the JSON text is always one line).
void append_sse_event(std::string& out, int64_t id, std::string_view json);
// {"id":"ID","data":JSON} followed by a line feed.
std::string ws_event_frame(int64_t id, std::string_view json);

// How a route writes its events. The loop hands every event that is ready
// to `add`, then calls `send` once for all of them, so that a burst leaves
// in few writes.
struct EventWriter {
  // Adds one event (its id and the event object's JSON text) to the batch.
  std::function<void(int64_t id, std::string_view json)> add;
  // Writes the batch and starts a new one; false when the write failed,
  // which ends the stream.
  std::function<bool()> send;
  // Writes one keepalive; false when the write failed.
  std::function<bool()> keepalive;
};

struct EventLoopTimings {
  std::chrono::milliseconds keepalive{20000};
  std::chrono::milliseconds poll = conversation::kPollInterval;
};

// The loop itself, over a path function (the workspace's current transcript,
// "" while there is none). Returns when `ctx` ends or a write fails; the
// watcher it started has ended by then.
void run_event_loop(const base::ContextPtr& ctx, const std::string& workspace_id,
                    int64_t resume_point, const conversation::PathFunc& transcript,
                    const EventWriter& writer, const EventLoopTimings& timings = {});

// run_event_loop over the server's workspace service and stream settings.
void stream_events(const HandlerContext& s, const base::ContextPtr& ctx, const std::string& workspace_id,
                   int64_t resume_point, const EventWriter& writer);

}  // namespace ostrel::server
