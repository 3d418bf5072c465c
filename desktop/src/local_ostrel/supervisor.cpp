// Starting the agent, reading its address line, the agent slot, and the
// relays' queues and socket map.
#include "local_ostrel/supervisor.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>

#include "base/strings.h"
#include "base/utf8.h"
#include "lib/app_folder.h"
#include "local_ostrel/identity.h"
#include "local_ostrel/session_path.h"

namespace ostrel::local_ostrel {

namespace fs = std::filesystem;

namespace {

// Finds and starts the agent, reads the address it prints, and keeps one running agent per
// LocalOstrel; it also provides the relay queues and the socket map. spawn_agent resolves the
// binary and data root, opens the log, makes a secret and spawns the agent with a fixed
// environment. A detached thread drains the agent's standard output and passes the first address
// line through an AddressChannel, while spawn_agent waits on it with a deadline and the quit
// token. Each OutboundSender and OutboundReceiver shares one OutboundQueue, and destroying either
// end marks that side gone.
constexpr size_t kSecretBytes = 32;
constexpr char kFallbackLang[] = "en_US.UTF-8";

// The first address the reader finds, handed from its thread to the start.
class AddressChannel {
 public:
  // Only the first address is kept; a later line with the key changes nothing.
  void send(std::string addr) {
    std::lock_guard lock(mu_);
    if (!addr_) addr_ = std::move(addr);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The first address, or nullopt when the reader ended first, `timeout`
  // passed or `stop` was requested.
  std::optional<std::string> receive(std::chrono::steady_clock::duration timeout, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The wait ends when an address arrives, when the reader closes the channel, at the timeout,
    // or on a stop request; closed_ lets an agent that exits early fail the start at once.
    cv_.wait_for(lock, stop, timeout, [&] { return addr_.has_value() || closed_; });
    // A stop wins even over an address that has already arrived, so a start that overlaps shutdown
    // never returns an agent.
    if (stop.stop_requested()) return std::nullopt;
    return addr_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> addr_;  // guarded by mu_
  bool closed_ = false;              // guarded by mu_
};

// Handles one complete line; false stops the reader.
bool take_line(std::string_view line, AddressChannel& channel) {
  // Strips a trailing carriage return, so lines ending in CRLF still match.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Returning false ends the reader, which then closes the pipe and the channel, so a waiting
  // receive gets nullopt.
  if (!base::utf8_valid(line)) return false;
  if (line.starts_with(kAddrKey)) {
    channel.send(std::string(base::trim_space(line.substr(std::strlen(kAddrKey)))));
  }
  return true;
}

// Drains the agent's standard output for the life of the agent, so it never
// blocks on a full pipe. A line longer than the buffer is skipped whole: it
// cannot be an address, and holding it would let the agent grow our memory.
void read_agent_output(int fd, std::shared_ptr<AddressChannel> channel) {
  char buf[kAddressLineMax];
  std::string line;
  bool skipping = false;
  bool go_on = true;
  while (go_on) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At end of output or on a read error, a final line without a newline still counts unless it
    // was being skipped.
    if (n <= 0) {
      if (!skipping && !line.empty()) take_line(line, *channel);
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (go_on && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // When the chunk has no newline, part is the whole rest of the chunk and stays pending in
      // line.
      chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
      if (!skipping) {
        line.append(part);
        // With the 8192-byte cap, a line that reaches 8193 bytes is dropped, and its later parts
        // are thrown away until the next newline.
        if (line.size() > kAddressLineMax) {
          line.clear();
          skipping = true;
        }
      }
      // No newline yet, so the pending line waits for the next read.
      if (nl == std::string_view::npos) break;
      if (!skipping) go_on = take_line(line, *channel);
      line.clear();
      // The newline also ends a skipped line, so the following line is read normally.
      skipping = false;
    }
  }
  ::close(fd);
  // Closing wakes a receive that is still waiting, so it does not sit out the whole kAddressWait.
  channel->close();
}


}  // namespace

class OutboundQueue {
 public:
  bool push(Outbound item) {
    std::lock_guard lock(mu_);
    // Once the receiver is gone, items are dropped and the sender is told false.
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    if (notify_) notify_();
    return true;
  }
  void end_sending() {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
    if (notify_) notify_();
  }
  void end_receiving() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    // Clearing frees the queued items, and dropping notify_ means a sender never calls into a
    // receiver that no longer exists.
    items_.clear();
    notify_ = nullptr;
  }
  std::optional<Outbound> take(bool* ended) {
    std::lock_guard lock(mu_);
    *ended = sender_gone_;
    if (items_.empty()) return std::nullopt;
    Outbound item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void on_ready(std::function<void()> notify) {
    std::lock_guard lock(mu_);
    notify_ = std::move(notify);
  }

 private:
  std::mutex mu_;
  std::deque<Outbound> items_;     // guarded by mu_
  bool sender_gone_ = false;       // guarded by mu_
  bool receiver_gone_ = false;     // guarded by mu_
  std::function<void()> notify_;   // guarded by mu_
};

OutboundSender& OutboundSender::operator=(OutboundSender&& other) noexcept {
  if (this != &other) {
    // Ends the queue this sender held before taking over the other's, so that queue's receiver
    // sees its end; the moved-from sender has no queue, so its destructor does nothing.
    if (queue_) queue_->end_sending();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

OutboundSender::~OutboundSender() {
  if (queue_) queue_->end_sending();
}

// A moved-from sender has no queue and answers false.
bool OutboundSender::send(Outbound item) { return queue_ && queue_->push(std::move(item)); }

OutboundReceiver::~OutboundReceiver() {
  if (queue_) queue_->end_receiving();
}

std::optional<Outbound> OutboundReceiver::take(bool* ended) {
  // A receiver without a queue reports the end at once.
  if (!queue_) {
    *ended = true;
    return std::nullopt;
  }
  return queue_->take(ended);
}

void OutboundReceiver::on_ready(std::function<void()> notify) {
  if (queue_) queue_->on_ready(std::move(notify));
}

std::pair<OutboundSender, OutboundReceiver> make_outbound_queue() {
  auto queue = std::make_shared<OutboundQueue>();
  return {OutboundSender(queue), OutboundReceiver(queue)};
}

void SocketMap::insert(uint32_t id, OutboundSender sender) {
  std::lock_guard lock(mu_);
  // A sender that is replaced here is destroyed, which ends its old queue.
  entries_.insert_or_assign(id, std::move(sender));
}

bool SocketMap::send(uint32_t id, Outbound item) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.send(std::move(item));
}

void SocketMap::close(uint32_t id) {
  std::lock_guard lock(mu_);
  auto node = entries_.extract(id);
  // A relay that has ended ignores the item; the sender goes with the node.
  if (node) node.mapped().send(Outbound{Outbound::Kind::kClose, {}});
}

void SocketMap::remove(uint32_t id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void SocketMap::close_all() {
  std::lock_guard lock(mu_);
  // Each relay gets Close first; clear() then destroys the senders, so each receiver sees Close
  // followed by the end.
  for (auto& [id, sender] : entries_) sender.send(Outbound{Outbound::Kind::kClose, {}});
  entries_.clear();
}

bool SocketMap::contains(uint32_t id) {
  std::lock_guard lock(mu_);
  return entries_.contains(id);
}

std::expected<std::string, std::string> agent_in(const fs::path& folder) {
  fs::path candidate = folder / kAgentExecutable;
  std::error_code ec;
  // The error_code form means an unreadable folder gives kAgentMissing instead of throwing; an
  // empty folder is never searched as a relative path.
  if (!folder.empty() && fs::is_regular_file(candidate, ec)) return candidate.string();
  return std::unexpected(std::string(kAgentMissing));
}

std::expected<std::string, std::string> agent_beside(const fs::path& exe) {
  // A bare file name has no parent, so the result is kAgentMissing.
  return agent_in(exe.has_parent_path() ? exe.parent_path() : fs::path());
}

std::expected<std::string, std::string> agent_binary() {
  // A value that is not valid UTF-8, or only spaces, falls through to the app folder.
  if (const char* set = getenv("LUMARIS_AGENT_BINARY"); set != nullptr && base::utf8_valid(set)) {
    std::string_view trimmed = base::trim_space(set);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // The folder as it was at start: an update swaps it, and /proc/self/exe
  // then names the old tree, which goes with the update's staging folder.
  const fs::path& folder = lib::app_folder();
  if (folder.empty()) return std::unexpected(std::string("cannot read /proc/self/exe"));
  return agent_in(folder);
}

std::expected<std::string, std::string> root_dir() {
  // An empty LUMARIS_ROOT is ignored; HOME is used as it stands.
  if (const char* root = getenv("LUMARIS_ROOT"); root != nullptr && root[0] != '\0') return root;
  if (const char* home = getenv("HOME")) return (fs::path(home) / ".lumaris").string();
  return std::unexpected(std::string(kNoHome));
}

std::string agent_lang(const char* lang) {
  // Example: "en_gb.utf-8" uppercases to contain "UTF-8" and is returned unchanged; "C" or
  // "en_US.UTF8" (no hyphen) gives the fallback.
  if (lang == nullptr || lang[0] == '\0' || !base::utf8_valid(lang)) return kFallbackLang;
  std::string upper = lang;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("UTF-8") != std::string::npos ? lang : kFallbackLang;
}

std::vector<std::string> agent_environment(const std::string& secret, const std::string& root,
                                           const std::string& tmux_socket) {
  // Only these five variables pass through, and only when set; nothing else of our environment
  // reaches the agent, and PATH is replaced by the session PATH.
  std::vector<std::string> env;
  for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.push_back("PATH=" + session_path());
  env.push_back("LANG=" + agent_lang(getenv("LANG")));
  env.push_back("TERM=xterm-256color");
  env.push_back("OSTREL_AGENT_SECRET=" + secret);
  env.push_back("OSTREL_AGENT_ROOT=" + root);
  env.push_back("HOST=127.0.0.1");
  env.push_back("PORT=0");
  env.push_back("OSTREL_TMUX_SOCKET=" + tmux_socket);
  env.push_back("OSTREL_TMUX_CONFIG=/dev/null");
  env.push_back("OSTREL_DEFAULT_PERMISSION_MODE=acceptEdits");
  env.push_back("OSTREL_AGENT_EXIT_WITH_PARENT=1");
  return env;
}

std::expected<Agent, std::string> spawn_agent(const std::string& tmux_socket, std::stop_token stop) {
  auto binary = agent_binary();
  if (!binary) return std::unexpected(binary.error());
  auto root = root_dir();
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return std::unexpected(ec.message());
  int log = ::open((fs::path(*root) / kAgentLog).c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log < 0) return std::unexpected(base::system_text(errno));
  if (log < 3) {
    // spawn_piped_to needs the log above the standard streams.
    int moved = ::fcntl(log, F_DUPFD_CLOEXEC, 3);
    // errno is saved before close() can change it.
    int err = errno;
    ::close(log);
    if (moved < 0) return std::unexpected(base::system_text(err));
    log = moved;
  }

  // 32 random bytes give the 64 hex digits of the secret.
  auto made = random_hex(kSecretBytes);
  if (!made) {
    ::close(log);
    return std::unexpected(made.error());
  }
  std::string secret = std::move(*made);
  base::Command cmd;
  cmd.argv = {*binary};
  cmd.env = agent_environment(secret, *root, tmux_socket);
  int out_fd = -1;
  auto child = base::spawn_piped_to(cmd, &out_fd, log);
  ::close(log);
  if (!child) return std::unexpected("agent-spawn-failed: " + child.error().message());

  auto channel = std::make_shared<AddressChannel>();
  try {
    // The thread owns out_fd and a share of the channel, so it keeps draining for the agent's
    // whole life after this call returns.
    std::thread(read_agent_output, out_fd, channel).detach();
  } catch (const std::exception& e) {
    ::close(out_fd);
    // Without a reader nothing would drain the pipe, so the new agent is killed and reaped.
    child->signal(SIGKILL);
    child->wait();
    return std::unexpected(std::string("agent start: output reader: ") + e.what());
  }

  auto addr = channel->receive(kAddressWait, stop);
  // Only a loopback address is accepted; any other counts as a failed start.
  if (!addr || !addr->starts_with(kLoopbackPrefix)) {
    child->signal(SIGKILL);
    child->wait();
    return std::unexpected(std::string(kAgentDidNotStart));
  }
  return Agent{std::move(*addr), std::move(secret), std::move(*child)};
}

std::expected<AgentHandle, std::string> LocalOstrel::agent() {
  std::lock_guard lock(agent_mu_);
  // After the exit path: the app is ending and starts nothing.
  if (quit_.stop_requested()) return std::unexpected(std::string(kAppEnding));
  if (agent_) {
    // try_wait answering false means the agent still runs, so it is reused and callers get copies
    // of its address and secret.
    if (!agent_->child.try_wait()) return AgentHandle{agent_->addr, agent_->secret};
    // Exited and reaped by try_wait; the Child sends no signal after that.
    agent_->child.signal(SIGKILL);
    agent_->child.wait();
    agent_.reset();
  }
  // agent_mu_ stays held for the whole start, so concurrent callers wait and then reuse this
  // agent; the quit token lets shutdown cut the wait short.
  auto started = spawn_agent(options_.tmux_socket, quit_.get_token());
  if (!started) return std::unexpected(started.error());
  agent_.emplace(std::move(*started));
  return AgentHandle{agent_->addr, agent_->secret};
}

void LocalOstrel::close_all_sockets() { sockets_->close_all(); }

void LocalOstrel::shutdown() {
  // First, so that a start under way gives up its wait and none follows.
  quit_.request_stop();
  // Sockets close before agent_mu_ is taken, so relays end even while a start holds the slot.
  close_all_sockets();
  std::lock_guard lock(agent_mu_);
  if (agent_) {
    agent_->child.signal(SIGKILL);
    agent_->child.wait();
    agent_.reset();
  }
}

void LocalOstrel::add_chosen_folder(const std::string& canonical) {
  std::lock_guard lock(chosen_mu_);
  chosen_folders_.insert(canonical);
}

bool LocalOstrel::is_chosen_folder(const std::string& canonical) {
  std::lock_guard lock(chosen_mu_);
  return chosen_folders_.contains(canonical);
}

}  // namespace ostrel::local_ostrel
