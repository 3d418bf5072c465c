// The engine adapter: sessions, transcripts and the event loop.
#include "jcode/adapter.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "workspace/files.h"

namespace ostrel::jcode {

namespace {

// Used both for the directory that start_session creates and inside transcript_path, so the two
// always agree on where transcripts live.
constexpr char kConversationsDir[] = "conversations";
constexpr char kTranscriptSuffix[] = ".jsonl";

}  // namespace

EngineAdapter::EngineAdapter(std::shared_ptr<Client> client, std::string root)
    : client_(std::move(client)),
      root_(std::move(root)),
      stop_(base::Context::with_cancel(nullptr)),
      loop_([this] { loop(); }) {}

// Cancelling stop_ wakes the loop's wait, and joining it before the files are closed leaves no
// route or flush_all running that could write to a closed descriptor.
EngineAdapter::~EngineAdapter() {
  stop_->cancel();
  if (loop_.joinable()) loop_.join();
  std::lock_guard lock(mu_);
  for (auto& [id, s] : by_workspace_) close_session(*s);
}

std::string EngineAdapter::transcript_path(const std::string& workspace_id) const {
  return workspace::files::join(workspace::files::join(root_, kConversationsDir),
                                workspace_id + kTranscriptSuffix);
}

base::Status EngineAdapter::start_session(const base::ContextPtr& ctx, const std::string& workspace_id,
                                          const std::string& folder) {
  {
    std::lock_guard lock(mu_);
    // An existing registration wins: the engine is not asked again, and the transcript is neither
    // reopened nor truncated.
    if (by_workspace_.contains(workspace_id)) return {};
  }
  auto info = client_->create_session(ctx, folder);
  if (!info) return std::unexpected(info.error().prefixed("jcode start " + workspace_id));

  std::string path = transcript_path(workspace_id);
  if (auto st = base::mkdir_all(workspace::files::join(root_, kConversationsDir), 0755);
      !st) {
    return st;
  }
  // A new engine session starts its transcript afresh.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A transcript that cannot be opened, for instance because a directory stands at its path, fails
  // the start before anything is registered.
  if (fd < 0) return std::unexpected(base::path_error("open", path, errno));

  auto s = std::make_shared<Session>();
  s->workspace_id = workspace_id;
  s->jcode_id = info->session_id;
  s->fd = fd;
  // The writer captures the descriptor by value. It stays valid while the session is registered,
  // because writes happen only under mu_ and close_session also runs under mu_.
  s->consumer = std::make_unique<SessionConsumer>(
      info->session_id, Conversation(info->session_id, [] { return std::chrono::system_clock::now(); }),
      [path, fd](std::string_view line) -> base::Status {
        // One write per record, so a reader never sees a line built from
        // two writes.
        ssize_t n;
        do {
          n = ::write(fd, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(base::path_error("write", path, errno));
        // A partial write is reported rather than completed, since finishing it would split the
        // record over two writes.
        if (static_cast<size_t>(n) != line.size()) return base::fail("write " + path + ": short write");
        return {};
      });

  std::lock_guard lock(mu_);
  by_workspace_[workspace_id] = s;
  by_jcode_[s->jcode_id] = s;
  return {};
}

// Only the id is copied out under the lock. The socket write runs unlocked, so a slow engine does
// not stall routing and flushing.
base::Status EngineAdapter::send_message(const std::string& workspace_id, const std::string& text) {
  std::string jcode_id;
  {
    std::lock_guard lock(mu_);
    auto it = by_workspace_.find(workspace_id);
    if (it == by_workspace_.end()) return base::fail("jcode: no session for workspace " + workspace_id);
    jcode_id = it->second->jcode_id;
  }
  return client_->send_message(jcode_id, text);
}

void EngineAdapter::stop_session(const std::string& workspace_id) {
  std::lock_guard lock(mu_);
  auto it = by_workspace_.find(workspace_id);
  if (it == by_workspace_.end()) return;
  std::shared_ptr<Session> s = it->second;
  by_workspace_.erase(it);
  auto j = by_jcode_.find(s->jcode_id);
  // The identity check keeps the routing of a newer session that took over this engine id from
  // being dropped when the older workspace stops.
  if (j != by_jcode_.end() && j->second == s) by_jcode_.erase(j);
  close_session(*s);
}

void EngineAdapter::close_session(Session& s) {
  if (s.fd >= 0) ::close(s.fd);  // a failed close changes nothing for us
  s.fd = -1;
}

bool EngineAdapter::active(const std::string& workspace_id) {
  std::lock_guard lock(mu_);
  return by_workspace_.contains(workspace_id);
}

// The file outlives stop_session, so a stopped workspace still reports its transcript; the result
// is empty only when the file does not exist.
std::string EngineAdapter::conversation_log(const std::string& workspace_id) {
  std::string path = transcript_path(workspace_id);
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? path : "";
}

void EngineAdapter::loop() {
  EventQueue& events = client_->events();
  auto next_flush = base::Clock::now() + kFlushInterval;
  while (true) {
    auto event = events.pop_until(stop_, next_flush);
    if (event) {
      route(*event);
    } else if (stop_->done() || events.closed()) {
      // Closed and drained: the connection is gone for good.
      return;
    }
    // Checked after every event too, so a steady stream still gets its ticks.
    if (auto now = base::Clock::now(); now >= next_flush) {
      flush_all();
      // The next tick is counted from now rather than from the missed deadline, so a late tick
      // never triggers a run of catch-up flushes.
      next_flush = now + kFlushInterval;
    }
  }
}

void EngineAdapter::route(const Frame& event) {
  // Handling the event under mu_ means stop_session cannot close the descriptor in the middle of a
  // write for this event.
  std::lock_guard lock(mu_);
  auto it = by_jcode_.find(event.session_id);
  if (it == by_jcode_.end()) return;  // a session we never registered, or stopped
  // A failed write is retried with the whole turn by the next one.
  (void)it->second->consumer->handle(event);
}

void EngineAdapter::flush_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : by_jcode_) {
    // Only consumers reporting unwritten changes are flushed, so an idle session costs no write
    // per tick.
    if (s->consumer->dirty()) (void)s->consumer->flush();
  }
}

}  // namespace ostrel::jcode
