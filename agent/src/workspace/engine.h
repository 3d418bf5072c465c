// The seam between the workspace service and an engine that runs sessions in
// place of `claude` in tmux. The jcode adapter implements it; once one is set
// on the service, every session operation goes to it.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::workspace {

class Engine {
 public:
  virtual ~Engine() = default;

  // Starts a session for the workspace working in `folder`.
  virtual base::Status start_session(const base::ContextPtr& ctx, const std::string& workspace_id,
                                     const std::string& folder) = 0;
  // Hands the text to the workspace's session without waiting for a reply.
  virtual base::Status send_message(const std::string& workspace_id, const std::string& text) = 0;
  virtual void stop_session(const std::string& workspace_id) = 0;
  // Whether a session is registered for the workspace.
  virtual bool active(const std::string& workspace_id) = 0;
  // The transcript path when the file exists, else the empty text.
  virtual std::string conversation_log(const std::string& workspace_id) = 0;
};

}  // namespace ostrel::workspace
