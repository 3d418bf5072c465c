// The engine adapter: runs the workspace service's sessions through the jcode
// engine. Each started workspace gets an engine session and an engine
// transcript ROOT/conversations/<workspace id>.jsonl, written from the
// engine's events in the coding agent's transcript form, so the watcher, the
// summaries and the event streams read it like any transcript.
//
// A session stays registered (and the workspace counts as running) from a
// successful start until stop, even when the engine ends it or the
// connection is lost. After the connection is gone no event reaches any
// transcript.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "jcode/client.h"
#include "jcode/conversation.h"
#include "workspace/engine.h"

namespace ostrel::jcode {

// How often a turn's record is rewritten while its events keep arriving.
inline constexpr std::chrono::milliseconds kFlushInterval{200};

class EngineAdapter final : public workspace::Engine {
 public:
  // Starts the loop that routes the client's events; `root` is the data root.
  EngineAdapter(std::shared_ptr<Client> client, std::string root);
  ~EngineAdapter() override;  // ends the loop and closes the transcripts
  EngineAdapter(const EngineAdapter&) = delete;
  EngineAdapter& operator=(const EngineAdapter&) = delete;

  // Makes an engine session and truncates the workspace's transcript; a
  // workspace that is registered already is left as it is. Callers keep two
  // starts of one workspace apart (the engine round trip runs unlocked).
  base::Status start_session(const base::ContextPtr& ctx, const std::string& workspace_id,
                             const std::string& folder) override;
  base::Status send_message(const std::string& workspace_id, const std::string& text) override;
  // Forgets the session and closes its transcript; nothing is sent to the
  // engine and changes not yet written stay unwritten.
  void stop_session(const std::string& workspace_id) override;
  bool active(const std::string& workspace_id) override;
  std::string conversation_log(const std::string& workspace_id) override;

  // ROOT/conversations/<workspace id>.jsonl
  std::string transcript_path(const std::string& workspace_id) const;

 private:
  struct Session {
    std::string workspace_id;
    std::string jcode_id;
    int fd = -1;  // the transcript, open write-only; closed under mu_
    std::unique_ptr<SessionConsumer> consumer;
  };

  void loop();
  void route(const Frame& event);
  void flush_all();
  void close_session(Session& s);

  // Constant after construction.
  const std::shared_ptr<Client> client_;
  const std::string root_;
  const base::ContextPtr stop_;  // ends the loop (the destructor only)

  // Guards both maps and every consumer and transcript file: routing and
  // flushing write under it, so a file is never written after stop closed it.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> by_workspace_;
  std::map<std::string, std::shared_ptr<Session>> by_jcode_;

  std::jthread loop_;  // last: started once everything above exists
};

}  // namespace ostrel::jcode
