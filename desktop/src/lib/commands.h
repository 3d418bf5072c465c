// The command table: the thirteen commands the page may call, their
// arguments, how each runs, and the seam where a module plugs in its body.
//
// A body is a blocking function answering a CommandResult. `run` fills a
// CommandBodies with one line per command, e.g.
//
//   bodies.local_check_folder = [state](const CheckFolderArgs& a) {
//     return local_ostrel::local_check_folder(*state, a.path);
//   };
//
// A command whose body is left empty answers "not-implemented".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "lib/ipc.h"

namespace ostrel::lib {

inline constexpr std::string_view kNotImplemented = "not-implemented";

// The key of the object that stands for a page channel among the arguments
// ({"$ostrelChannel": N}); the page bridge writes it, the decoder reads it.
inline constexpr std::string_view kChannelKey = "$ostrelChannel";

// Arguments as the table decodes them. Optional arguments left out or null
// are nullopt.
struct CheckFolderArgs {
  std::string path;
};
struct AgentRequestArgs {
  std::string method;
  std::string path;
  std::optional<base::json::Value> body;
  std::string workspace_id;
  std::string project_id;
};
struct SocketOpenArgs {
  std::string kind;
  std::string workspace_id;
  std::string project_id;
  std::optional<std::string> last_event_id;
  ChannelPtr on_event;  // never null
};
struct SocketSendArgs {
  uint32_t id = 0;
  std::string data;
};
struct SocketCloseArgs {
  uint32_t id = 0;
};
struct ClaudeSubmitArgs {
  std::string code;
};

using Body = std::function<CommandResult()>;
template <class Args>
using BodyOf = std::function<CommandResult(const Args&)>;

// One body per command. Bodies of commands that run as tasks are called on a
// worker thread; "local_socket_send" and "local_socket_close" on the main
// thread, so they must not block.
struct CommandBodies {
  Body local_status;
  Body local_pick_folder;
  BodyOf<CheckFolderArgs> local_check_folder;
  Body local_list_sessions;
  BodyOf<AgentRequestArgs> local_agent_request;
  BodyOf<SocketOpenArgs> local_socket_open;
  BodyOf<SocketSendArgs> local_socket_send;
  BodyOf<SocketCloseArgs> local_socket_close;
  Body connect_claude_start;
  Body connect_claude_poll;
  BodyOf<ClaudeSubmitArgs> connect_claude_submit;
  Body connect_claude_cancel;
  Body connect_claude_debug;
};

enum class RunMode {
  kTask,    // on the worker pool; the handler returns at once
  kAtOnce,  // on the main thread, answered before the handler returns
};

struct CommandInfo {
  std::string_view name;
  RunMode mode;
};

inline constexpr std::array<CommandInfo, 13> kCommands = {{
    {"local_status", RunMode::kTask},
    {"local_pick_folder", RunMode::kTask},
    {"local_check_folder", RunMode::kTask},
    {"local_list_sessions", RunMode::kTask},
    {"local_agent_request", RunMode::kTask},
    {"local_socket_open", RunMode::kTask},
    {"local_socket_send", RunMode::kAtOnce},
    {"local_socket_close", RunMode::kAtOnce},
    {"connect_claude_start", RunMode::kTask},
    {"connect_claude_poll", RunMode::kTask},
    {"connect_claude_submit", RunMode::kTask},
    {"connect_claude_cancel", RunMode::kTask},
    {"connect_claude_debug", RunMode::kTask},
}};

// Byte for byte: case matters, whole names only.
bool is_command_name(std::string_view name);

// The arguments of a call to `command` from their JSON text. Text that
// does not read (nesting past the reader's depth limit) fails with the
// decoding error "invalid args `KEY` for command `COMMAND`: MESSAGE", KEY
// being the argument under which reading failed; arguments that are not an
// object count as an object without keys.
std::expected<base::json::Value, std::string> decode_call_args(std::string_view command,
                                                               std::string_view text);

// Turns a channel id that the page sent into a channel of the calling page.
using ChannelFactory = std::function<ChannelPtr(uint64_t id)>;

// One call from the page.
struct Invocation {
  std::string name;
  base::json::Value args;  // anything but an object counts as an object without keys
  std::string page_url;    // the page committed in the calling window
  std::string window_label;
  ChannelFactory channels;
};

// Answers a call exactly once; may be called on any thread.
using Responder = std::move_only_function<void(CommandResult)>;
// Starts a job on the worker pool.
using TaskRunner = std::function<void(std::move_only_function<void()>)>;

class CommandTable {
 public:
  CommandTable(CommandBodies bodies, TaskRunner tasks);

  // Called on the main thread for every call from a page. Refusals and the
  // commands that run at once are answered before it returns; a task is
  // started and answered from its worker. No body runs for a refused call or
  // for arguments that do not decode.
  void invoke(Invocation call, Responder respond) const;

  // Decodes the arguments and runs the body, on the calling thread.
  static CommandResult run_command(const CommandBodies& bodies, std::string_view name,
                                   const base::json::Value& args, const ChannelFactory& channels);

 private:
  // Shared with running tasks, which may outlive the table.
  std::shared_ptr<const CommandBodies> bodies_;
  TaskRunner tasks_;
};

}  // namespace ostrel::lib
