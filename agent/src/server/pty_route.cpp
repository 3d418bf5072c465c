// "GET /pty": the live terminal of a workspace's coding-agent session over a
// WebSocket. Every connection runs its own tmux attach client, so viewers
// have their own window sizes; the broker lets one of them type. Output
// leaves in numbered batches and is masked before anything leaves the agent.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/json.h"
#include "ptyx/broker.h"
#include "ptyx/coalescer.h"
#include "ptyx/attach_client.h"
#include "server/handlers.h"
#include "server/pty_output.h"
#include "workspace/service.h"

namespace ostrel::server {

namespace {

// Largest client message; a longer one closes the connection (1009).
constexpr uint64_t kPtyReadLimit = 65536;
constexpr size_t kTerminalReadSize = 8192;
// A viewer may ask for any size up to 65535 x 65535, but tmux sizes the
// shared window after its clients: past this it would spend seconds and
// gigabytes on every redraw.
constexpr int64_t kMaxTerminalSide = 1000;

constexpr std::string_view kTypeInput = "input";
constexpr std::string_view kTypeResize = "resize";
constexpr std::string_view kTypePing = "ping";

// What the connection's tasks share. Role notices come from other
// connections' tasks too and may still be on their way when this connection
// has detached, so they hold the state by shared ownership.
struct PtyConnection {
  PtyConnection(std::unique_ptr<WebSocket> socket, std::vector<std::string> secrets,
                std::chrono::milliseconds deadline)
      : ws(std::move(socket)),
        write_deadline(deadline),
        output(std::move(secrets)),
        batcher(ptyx::kBatchInterval, ptyx::kBatchThreshold,
                [this](uint64_t seq, std::string batch) { return send_output(seq, batch); }) {}

  // Queues one frame, whatever task sends it; the connection writes them in
  // the order queued. A frame that misses the deadline drops the connection:
  // its reader then fails and the handler ends, killing the attach client;
  // later sends fail at once.
  base::Status send(const protocol::PtyServerMessage& msg) {
    std::string text = base::json::to_json(msg);
    text.push_back('\n');
    return ws->write_text(text, write_deadline);
  }

  // The batcher's send: runs for one batch at a time, in number order.
  base::Status send_output(uint64_t seq, std::string_view batch) {
    std::string text = output.take(batch);
    if (text.empty()) return {};  // the number is used all the same
    return send(output_message(seq, std::move(text)));
  }

  // Sends what the masking still holds back, with the next number. The
  // batcher must have no output left that came before it.
  void send_rest() {
    batcher.exclusive([&] {
      std::string rest = output.flush();
      if (!rest.empty()) (void)send(output_message(batcher.next_seq(), std::move(rest)));
    });
  }

  static protocol::PtyServerMessage output_message(uint64_t seq, std::string text) {
    return {.t = std::string(kPtyOutput), .data = std::move(text), .seq = static_cast<int64_t>(seq)};
  }

  std::unique_ptr<WebSocket> ws;
  const std::chrono::milliseconds write_deadline;
  PtyOutput output;  // used only inside the batcher's flushes and exclusive()
  ptyx::Coalescer batcher;
  // Set once the client's side has ended: output read after that goes nowhere.
  std::atomic<bool> closing{false};
};

// The terminal reader: feeds the batcher until the attach client ends. When
// the session itself has ended (not just this client), the rest of the
// output goes out, then the exit notice; the connection stays open.
void pump_out(PtyConnection& c, ptyx::AttachClient& term, const std::function<bool()>& alive) {
  std::string buf(kTerminalReadSize, '\0');
  while (true) {
    auto n = term.read(buf);
    if (!n) break;
    if (*n > 0 && !c.closing) (void)c.batcher.write(std::string_view(buf.data(), *n));
  }
  if (c.closing || alive()) return;
  (void)c.batcher.flush();
  c.send_rest();
  (void)c.send({.t = std::string(kPtyExit), .code = 0});
}

// The client reader: applies each message until the client's side ends.
void pump_in(PtyConnection& c, ptyx::AttachClient& term, const ptyx::Attachment& attachment) {
  while (true) {
    auto frame = c.ws->read();
    if (!frame) return;
    auto msg = base::json::from_json<protocol::PtyClientMessage>(frame->data,
                                                                  base::json::Extent::kWholeText);
    if (!msg || !msg->valid()) continue;
    if (msg->t == kTypeInput) {
      if (attachment.is_writer()) (void)term.write(msg->data);
    } else if (msg->t == kTypeResize) {
      (void)term.resize(static_cast<uint16_t>(std::min(msg->rows, kMaxTerminalSide)),
                        static_cast<uint16_t>(std::min(msg->cols, kMaxTerminalSide)));
    } else if (msg->t == kTypePing) {
      (void)c.send({.t = std::string(kPtyPong)});
    }
  }
}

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

  auto term = ptyx::AttachClient::attach(workspace::Service::session_name(workspace_id));
  if (!term) {
    std::string text = base::json::to_json(protocol::PtyServerMessage{.t = std::string(kPtyExit), .code = 1});
    text.push_back('\n');
    (void)(*upgraded)->write_text(text, s.streams.pty_write_deadline);
    (*upgraded)->close_connection();
    return;
  }

  std::vector<std::string> secrets = s.service->redaction_secrets();
  secrets.push_back(s.secret);
  auto conn = std::make_shared<PtyConnection>(std::move(*upgraded), std::move(secrets),
                                              s.streams.pty_write_deadline);

  ptyx::Attachment attachment = s.broker->attach(workspace_id, [conn](bool writer) {
    (void)conn->send({.t = std::string(kPtyRole), .writer = writer});
  });

  std::jthread batcher_thread([&conn] { conn->batcher.run(); });
  workspace::Service* service = s.service;
  auto alive = [service, workspace_id] {
    return service->session_alive(base::Context::background(), workspace_id);
  };
  std::jthread reader_thread([&] { pump_out(*conn, **term, alive); });

  pump_in(*conn, **term, attachment);

  // The client's side has ended. Whatever was read goes out first, in number
  // order, then the connection gives up its role and its attach client.
  conn->closing = true;
  conn->batcher.stop();
  batcher_thread.join();
  conn->send_rest();
  attachment.detach();
  (void)(*term)->close();  // kills and reaps the attach client; the session lives on
  reader_thread.join();
  conn->ws->close_connection();
}

}  // namespace ostrel::server
