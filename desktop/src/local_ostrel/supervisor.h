// The desktop app's side of the agent process: its shared bridge state
// (LocalOstrel), finding and starting `ostrel-agent`, reading its address
// line, reusing it while it runs and replacing it once it has exited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace ostrel::local_ostrel {

inline constexpr char kAgentExecutable[] = "ostrel-agent";
inline constexpr char kAgentLog[] = "agent.log";
inline constexpr char kAddrKey[] = "OSTREL_AGENT_ADDR=";
inline constexpr char kLoopbackPrefix[] = "127.0.0.1:";
inline constexpr char kAgentMissing[] = "agent-missing";
inline constexpr char kNoHome[] = "no-home";
inline constexpr char kAgentDidNotStart[] = "agent-did-not-start";
// Answered by agent() once the app's exit path has begun; no page sees it.
inline constexpr char kAppEnding[] = "app-ending";
inline constexpr char kDefaultTmuxSocket[] = "lumaris";
inline constexpr std::chrono::seconds kAddressWait{10};
// The reader's buffer; a longer line cannot hold an address and is skipped.
inline constexpr size_t kAddressLineMax = 8192;

// One item of a relay's queue.
struct Outbound {
  enum class Kind { kText, kClose };
  Kind kind = Kind::kClose;
  std::string text;  // kText only: one WebSocket text frame for the agent
};

// An unbounded first-in-first-out queue of Outbound between the socket
// commands and one relay. It has exactly one sending end and one receiving
// end; letting go of the sending end ends the queue (the receiver sees it
// after the items already queued), letting go of the receiving end makes
// every later send answer false. Nothing here ever waits for the other side.
class OutboundQueue;

class OutboundSender {
 public:
  explicit OutboundSender(std::shared_ptr<OutboundQueue> queue) : queue_(std::move(queue)) {}
  OutboundSender(OutboundSender&&) = default;
  OutboundSender& operator=(OutboundSender&& other) noexcept;
  ~OutboundSender();
  // Queues `item`; false when the receiving end is gone.
  bool send(Outbound item);

 private:
  std::shared_ptr<OutboundQueue> queue_;
};

class OutboundReceiver {
 public:
  explicit OutboundReceiver(std::shared_ptr<OutboundQueue> queue) : queue_(std::move(queue)) {}
  OutboundReceiver(OutboundReceiver&&) = default;
  ~OutboundReceiver();
  // The next item, or nullopt when none is queued; *ended tells whether the
  // sending end is gone (so none will come).
  std::optional<Outbound> take(bool* ended);
  // Called after every send and when the sending end goes, on the sender's
  // thread while the queue's lock is held: it must only hand the news on
  // (post it), never wait or touch the queue. Replaces the previous one;
  // dropped with the receiving end.
  void on_ready(std::function<void()> notify);

 private:
  std::shared_ptr<OutboundQueue> queue_;
};

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue();

// The open relays by socket id, shared by LocalOstrel and every relay. The
// entry is the only sending end of its queue. The lock is held only for one
// insertion, lookup with queueing, removal or draining, none of which waits.
class SocketMap {
 public:
  // Registers `sender` under `id`, letting go of an entry held there before.
  void insert(uint32_t id, OutboundSender sender);
  // Queues `item` for socket `id`; false when there is no entry or its relay
  // no longer takes items.
  bool send(uint32_t id, Outbound item);
  // Removes the entry of `id`; when there was one, queues Close first.
  void close(uint32_t id);
  // Removes the entry of `id` without queueing anything (a relay's end).
  void remove(uint32_t id);
  // close() for every entry.
  void close_all();
  bool contains(uint32_t id);

 private:
  std::mutex mu_;
  std::map<uint32_t, OutboundSender> entries_;  // guarded by mu_
};

// What a command gets of the running agent: copies, used for one command.
struct AgentHandle {
  std::string addr;    // "127.0.0.1:PORT"
  std::string secret;  // 64 hex digits, the key of its access tokens
};

// A started agent. Only LocalOstrel kills and reaps it (through the Child,
// which never signals a process it has already reaped).
struct Agent {
  std::string addr;
  std::string secret;
  base::Child child;
};

// The path of the agent executable: LUMARIS_AGENT_BINARY (trimmed, not
// checked) or "ostrel-agent" in the app's folder (as it was at start); else
// an error text.
std::expected<std::string, std::string> agent_binary();
// The "ostrel-agent" regular file in `folder`, or kAgentMissing.
std::expected<std::string, std::string> agent_in(const std::filesystem::path& folder);
// The "ostrel-agent" regular file in the folder of `exe`, or kAgentMissing.
std::expected<std::string, std::string> agent_beside(const std::filesystem::path& exe);
// The data root: LUMARIS_ROOT (non-empty, as it stands), else $HOME/.lumaris,
// else kNoHome.
std::expected<std::string, std::string> root_dir();

// The agent's LANG: ours when it names UTF-8 (in any letter case), else
// "en_US.UTF-8".
std::string agent_lang(const char* lang);

// The agent's whole environment, in order, for a start with `secret`, the
// data root `root` and the tmux socket name `tmux_socket`.
std::vector<std::string> agent_environment(const std::string& secret, const std::string& root,
                                           const std::string& tmux_socket);

// Starts the agent and waits (up to kAddressWait, or until `stop`) for its
// address line; an agent that gave none is killed and reaped.
std::expected<Agent, std::string> spawn_agent(const std::string& tmux_socket, std::stop_token stop = {});

// The bridge state, one per process; every command receives it.
class LocalOstrel {
 public:
  struct Options {
    // OSTREL_TMUX_SOCKET for the agents started here. Tests give a private
    // socket so that they never touch the user's tmux server.
    std::string tmux_socket = kDefaultTmuxSocket;
  };

  LocalOstrel() : LocalOstrel(Options{}) {}
  explicit LocalOstrel(Options options) : options_(std::move(options)) {}
  LocalOstrel(const LocalOstrel&) = delete;
  LocalOstrel& operator=(const LocalOstrel&) = delete;

  // The running agent, started when none runs or the last one has exited.
  // Concurrent callers share one start. Blocking: run on a worker thread.
  std::expected<AgentHandle, std::string> agent();

  // Ends every relay (each gets Close); the agent keeps running.
  void close_all_sockets();
  // The app is ending: a start under way stops waiting for its agent's
  // address (killing and reaping it), no agent starts after, every relay
  // ends, and the running agent is killed and reaped. Returns once the agent
  // slot is free, which a start leaves at once.
  void shutdown();

  // Relays: ids count from 1; the map is shared with every relay.
  uint32_t next_socket_id() { return next_socket_id_.fetch_add(1) + 1; }
  const std::shared_ptr<SocketMap>& sockets() const { return sockets_; }

  // Folders picked in this run, as canonical paths.
  void add_chosen_folder(const std::string& canonical);
  bool is_chosen_folder(const std::string& canonical);

  const Options& options() const { return options_; }

 private:
  const Options options_;  // constant after construction

  const std::shared_ptr<SocketMap> sockets_ = std::make_shared<SocketMap>();

  // The agent slot: held by agent() across a whole start.
  std::mutex agent_mu_;
  std::optional<Agent> agent_;  // guarded by agent_mu_

  std::mutex chosen_mu_;
  std::set<std::string> chosen_folders_;  // guarded by chosen_mu_

  std::atomic<uint32_t> next_socket_id_{0};

  std::stop_source quit_;  // requested by shutdown()
};

}  // namespace ostrel::local_ostrel
