// The socket commands and the relay task. The module's only Beast code
// besides asio_impl.cpp, so that it compiles once.
#include "local_ostrel/relay.h"

#include <charconv>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "local_ostrel/identity.h"
#include "local_ostrel/socket_event.h"

namespace ostrel::local_ostrel {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

constexpr char kEventsKind[] = "events";
constexpr char kEventsPath[] = "/events-ws";
constexpr char kPtyKind[] = "pty";
constexpr char kPtyPath[] = "/pty";
constexpr char kBadAddress[] = "invalid agent address";
// How long the agent may take to answer our close frame before the
// connection is dropped anyway. Connecting has no time limit of our own.
constexpr auto kCloseWait = std::chrono::seconds(5);
// How much may wait to be taken in by the page before the relay stops reading
// from the agent; the agent's own write limits hold it back from there on.
constexpr size_t kPageBacklog = 8 * 1024 * 1024;

// The relays' I/O thread, started on first use. It is never destroyed, so a
// relay still running at exit never finds its executor gone.
net::io_context& relay_io() {
  static net::io_context* const io = [] {
    auto* ctx = new net::io_context(1);
    std::thread([ctx] {
      auto keep = net::make_work_guard(*ctx);
      ctx->run();
    }).detach();
    return ctx;
  }();
  return *io;
}

// Where "ws://127.0.0.1:PORT/path?query" leads. No name lookup and no proxy:
// the agent only ever listens on a loopback address.
struct Destination {
  tcp::endpoint endpoint;
  std::string host;    // for the Host header
  std::string target;  // path and query
};

std::optional<Destination> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = url.substr(0, slash);
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  beast::error_code ec;
  auto address = net::ip::make_address(std::string(host.substr(0, colon)), ec);
  std::string_view port_text = host.substr(colon + 1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec || err != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return Destination{tcp::endpoint(address, static_cast<uint16_t>(port)), std::string(host),
                     std::string(url.substr(slash))};
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One relayed socket. Everything below runs on the relay's strand: the
// writer (run, which takes the queue) and the reader (read_loop, started
// after "open") share the connection; Beast allows one read and one write
// or close in flight together, and the reader keeps a read outstanding so
// that the agent's pings are answered even while a write waits.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(net::io_context& io, std::string url, OutboundReceiver queue, lib::ChannelPtr channel,
        std::shared_ptr<SocketMap> sockets, uint32_t id)
      : strand_(net::make_strand(io)), ws_(strand_), wake_(strand_, net::steady_timer::time_point::max()),
        drained_(strand_, net::steady_timer::time_point::max()), close_timer_(strand_),
        url_(std::move(url)), queue_(std::move(queue)), channel_(std::move(channel)),
        sockets_(std::move(sockets)), id_(id) {
    size_t at = url_.find("token=");
    if (at != std::string::npos) token_ = url_.substr(at + 6, url_.find('&', at) - at - 6);
  }

  // The end of the relay: connection, queue and channel go, then the entry.
  ~Relay() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    queue_.reset();
    channel_.reset();
    sockets_->remove(id_);
  }

  void start() {
    // Senders run on any thread: they only post the news to the strand.
    queue_->on_ready([weak = weak_from_this(), strand = strand_] {
      net::post(strand, [weak] {
        if (auto self = weak.lock()) {
          self->wake_.cancel();
          self->drain_queue();
        }
      });
    });
    net::co_spawn(strand_, [self = shared_from_this()] { return self->run(); }, net::detached);
  }

 private:
  net::awaitable<void> run() {
    try {
      if (!co_await connect()) co_return;
      if (!deliver(SocketEvent::open())) co_return;  // the page is gone: nothing more to do
      net::co_spawn(strand_, [self = shared_from_this()] { return self->read_loop(); }, net::detached);
      co_await write_loop();
    } catch (const std::exception&) {
      finish_abnormally();
    }
  }

  net::awaitable<bool> connect() {
    auto destination = parse_url(url_);
    if (!destination) {
      fail(kBadAddress);
      co_return false;
    }
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    auto [connect_ec] = co_await tcp_layer.async_connect(destination->endpoint, kAwait);
    if (connect_ec) {
      fail(connect_ec.message());
      co_return false;
    }
    tcp_layer.expires_never();
    // Frames go out one by one as they come: a keystroke must not wait for
    // the acknowledgement of the one before.
    beast::error_code ignored;
    tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // The plain opening handshake: no User-Agent or other extra field.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    websocket::response_type answer;
    auto [ec] = co_await ws_.async_handshake(answer, destination->host, destination->target, kAwait);
    if (ec) {
      std::string why = ec.message();
      if (ec == websocket::error::upgrade_declined && answer.result_int() != 0) {
        why += ": " + std::to_string(answer.result_int()) + " " + std::string(answer.reason());
      }
      fail(why);
      co_return false;
    }
    // From here on the only time limit is for the agent's answer to our
    // close frame.
    ws_.set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false});
    ws_.auto_fragment(false);  // each text goes out as one frame
    ws_.text(true);
    co_return true;
  }

  net::awaitable<void> write_loop() {
    while (!finished_) {
      drain_queue();
      if (held_.empty()) {
        if (!closing_) {
          co_await wake_.async_wait(kAwait);
          continue;
        }
        finished_ = true;
        co_await close_agent_side();
        deliver(SocketEvent::close(kNormalClosure, ""));
        stop();
        co_return;
      }
      Outbound item = std::move(held_.front());
      held_.pop_front();
      auto [ec, n] = co_await ws_.async_write(net::buffer(item.text), kAwait);
      if (ec && !finished_) {
        finished_ = true;
        deliver(SocketEvent::close(kAbnormalClosure, ""));
        stop();
      }
    }
  }

  // Moves what the page queued to held_, in order; a Close (or the end of
  // the queue) starts the closing.
  void drain_queue() {
    if (finished_ || closing_) return;
    bool ended = false;
    while (std::optional<Outbound> item = queue_->take(&ended)) {
      if (item->kind == Outbound::Kind::kClose) {
        ended = true;
        break;
      }
      held_.push_back(std::move(*item));
    }
    if (ended) begin_closing();
  }

  // The page closed the socket: what it queued before still goes out, but
  // an agent that reads nothing must not keep the socket, or the texts
  // waiting for it, alive. After kCloseWait the connection is dropped, the
  // texts go, and the page gets its "close" all the same.
  void begin_closing() {
    closing_ = true;
    close_timer_.expires_after(kCloseWait);
    close_timer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->finished_) return;
      self->finished_ = true;
      self->held_.clear();
      self->deliver(SocketEvent::close(kNormalClosure, ""));
      self->stop();
    });
  }

  net::awaitable<void> read_loop() {
    try {
      beast::flat_buffer buffer;
      while (true) {
        auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
        if (finished_) co_return;
        if (ec) {
          finished_ = true;
          report_read_end(ec);
          stop();
          co_return;
        }
        auto bytes = beast::buffers_front(buffer.data());
        std::string_view view(static_cast<const char*>(bytes.data()), bytes.size());
        std::string data = ws_.got_text() ? std::string(view) : lossy_utf8(view);
        buffer.consume(buffer.size());
        if (!deliver(SocketEvent::message(std::move(data)))) {
          // The page is gone: tell the agent, then end quietly.
          finished_ = true;
          co_await close_agent_side();
          stop();
          co_return;
        }
        if (channel_->waiting() > kPageBacklog) {
          co_await page_drained();
          if (finished_) co_return;
        }
      }
    } catch (const std::exception&) {
      finish_abnormally();
    }
  }

  void report_read_end(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      const websocket::close_reason& why = ws_.reason();
      if (why.code == websocket::close_code::none) {
        deliver(SocketEvent::close(kNoStatusReceived, ""));
      } else {
        deliver(SocketEvent::close(why.code, lossy_utf8(std::string_view(why.reason.data(), why.reason.size()))));
      }
    } else if (ec == net::error::eof) {
      deliver(SocketEvent::close(kAbnormalClosure, ""));
    } else {
      fail(ec.message());
    }
  }

  // Until the page has taken in all but kPageBacklog bytes, or the relay
  // ends.
  net::awaitable<void> page_drained() {
    drained_.expires_at(net::steady_timer::time_point::max());
    channel_->when_waiting_at_most(kPageBacklog, [weak = weak_from_this(), strand = strand_] {
      net::post(strand, [weak] {
        if (auto self = weak.lock()) self->drained_.cancel();
      });
    });
    auto [ec] = co_await drained_.async_wait(kAwait);
    (void)ec;
  }

  // A close frame without a status code; its failure does not matter.
  net::awaitable<void> close_agent_side() {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(), kAwait);
    (void)ec;
  }

  // Connecting or reading failed: "error", then "close" 1006.
  void fail(std::string why) {
    deliver(SocketEvent::error(without_token(std::move(why))));
    deliver(SocketEvent::close(kAbnormalClosure, ""));
  }

  void finish_abnormally() {
    if (finished_) return;
    finished_ = true;
    deliver(SocketEvent::close(kAbnormalClosure, ""));
    stop();
  }

  // Wakes the writer and drops the connection, so whichever loop still runs
  // ends at its next step.
  void stop() {
    wake_.cancel();
    drained_.cancel();
    close_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The page never sees the token, even if a failure text were to quote
  // the URL.
  std::string without_token(std::string text) const {
    if (token_.empty()) return text;
    for (size_t at = text.find(token_); at != std::string::npos; at = text.find(token_, at + 3)) {
      text.replace(at, token_.size(), "***");
    }
    return text;
  }

  bool deliver(const SocketEvent& event) {
    if (!channel_) return false;
    try {
      return channel_->send(event.to_json());
    } catch (const std::exception&) {
      return false;
    }
  }

  net::strand<net::io_context::executor_type> strand_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer wake_;  // the writer waits on it for the queue
  net::steady_timer drained_;  // the reader waits on it for the page
  net::steady_timer close_timer_;  // the page's close against an agent that reads nothing
  const std::string url_;
  std::string token_;
  std::optional<OutboundReceiver> queue_;
  lib::ChannelPtr channel_;
  const std::shared_ptr<SocketMap> sockets_;
  const uint32_t id_;
  bool finished_ = false;  // strand only: the last event is decided
  bool closing_ = false;   // strand only: the page closed the socket
  std::deque<Outbound> held_;  // strand only: taken from the queue, next to go
};

}  // namespace

void start_relay(std::string url, OutboundReceiver queue, lib::ChannelPtr channel,
                 std::shared_ptr<SocketMap> sockets, uint32_t id) {
  auto relay = std::make_shared<Relay>(relay_io(), std::move(url), std::move(queue), std::move(channel),
                                       std::move(sockets), id);
  relay->start();
}

lib::CommandResult local_socket_open(LocalOstrel& state, const std::string& kind,
                                     const std::string& workspace_id,
                                     const std::string& project_id,
                                     const std::optional<std::string>& last_event_id,
                                     lib::ChannelPtr on_event) {
  if (auto bad = check_ids(workspace_id, project_id)) return std::unexpected(*bad);
  std::string path;
  if (kind == kEventsKind) {
    path = kEventsPath;
  } else if (kind == kPtyKind) {
    path = kPtyPath;
  } else {
    return std::unexpected(kUnknownSocket + kind);
  }
  auto agent = state.agent();
  if (!agent) return std::unexpected(agent.error());
  auto device = device_id();
  if (!device) return std::unexpected(device.error());
  std::string token = mint_token(agent->secret, workspace_id, project_id, *device);
  std::string url = "ws://" + agent->addr + path + "?token=" + token;
  // Checked after the agent has started, as the page expects: a refused
  // cursor still leaves a running agent.
  if (last_event_id && !last_event_id->empty()) {
    if (!all_digits(*last_event_id)) return std::unexpected(std::string(kInvalidCursor));
    url += "&lastEventId=" + *last_event_id;
  }

  uint32_t id = state.next_socket_id();
  auto [sender, receiver] = make_outbound_queue();
  state.sockets()->insert(id, std::move(sender));
  start_relay(std::move(url), std::move(receiver), std::move(on_event), state.sockets(), id);
  return base::json::Value(id);
}

lib::CommandResult local_socket_send(LocalOstrel& state, uint32_t id, const std::string& data) {
  if (!state.sockets()->send(id, Outbound{Outbound::Kind::kText, data})) {
    return std::unexpected(std::string(kSocketClosed));
  }
  return base::json::Value();
}

lib::CommandResult local_socket_close(LocalOstrel& state, uint32_t id) {
  state.sockets()->close(id);
  return base::json::Value();
}

}  // namespace ostrel::local_ostrel
