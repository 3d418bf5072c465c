// The WebSocket relay: the page's sockets to the agent's event stream
// ("/events-ws") and terminal stream ("/pty"). The desktop app mints the
// access token and holds the connection itself, so the page never sees a
// token; the page gets what happens on a socket as SocketEvents on its
// channel and sends text frames through the socket's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/ipc.h"
#include "local_ostrel/supervisor.h"

namespace ostrel::local_ostrel {

inline constexpr char kUnknownSocket[] = "unknown-socket: ";
inline constexpr char kInvalidCursor[] = "invalid-cursor";
inline constexpr char kSocketClosed[] = "socket-closed";

// "local_socket_open": checks the ids, the kind ("events" or "pty", exactly)
// and the cursor (ASCII digits; absent or empty: from the start), starts the
// agent when none runs, registers a new socket and starts its relay. Answers
// the socket id (1, 2, ... per run; taken only once every check has passed)
// or an error text. Blocking (it may start the agent): run on a worker thread.
// The first events may reach `on_event` before the answer does.
lib::CommandResult local_socket_open(LocalOstrel& state, const std::string& kind,
                                     const std::string& workspace_id,
                                     const std::string& project_id,
                                     const std::optional<std::string>& last_event_id,
                                     lib::ChannelPtr on_event);
// "local_socket_send": queues `data` as one text frame for the agent; null,
// or kSocketClosed when the socket is not open (any more). Never waits.
lib::CommandResult local_socket_send(LocalOstrel& state, uint32_t id, const std::string& data);
// "local_socket_close": ends the socket (its relay sends a close frame to the
// agent and "close" 1000 to the page); null in every case. Never waits.
lib::CommandResult local_socket_close(LocalOstrel& state, uint32_t id);

// The relay task of socket `id`: connects to `url` ("ws://127.0.0.1:PORT/..."),
// then pumps frames both ways until either side ends, reporting only through
// `channel` and finally removing `id` from `sockets`. Returns at once; the
// relay runs on the relays' I/O thread.
void start_relay(std::string url, OutboundReceiver queue, lib::ChannelPtr channel,
                 std::shared_ptr<SocketMap> sockets, uint32_t id);

}  // namespace ostrel::local_ostrel
