// Argument decoding and dispatch of the command table.
#include "lib/commands.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "lib/permissions.h"

namespace ostrel::lib {
namespace {

using base::json::Value;

// What a value is, for the decoder's messages; numbers show themselves.
std::string describe(const Value& v) {
  // Every non-number type is named explicitly. The default branch prints the number as the JSON
  // type dumps it, e.g. "5", "-1", "1.5" or "1.0", which is what the decoding-failure messages
  // contain.
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::string: return "a string";
    case Value::value_t::array: return "an array";
    case Value::value_t::object: return "an object";
    default: return "the number " + v.dump();
  }
}

// Reads the arguments of one command in the table's order; the first key that
// fails makes the whole call fail with the table's text.
class ArgReader {
 public:
  // Keeps references to the name, the arguments and the factory, so the reader must not outlive
  // them. run_command uses it only within its own call.
  ArgReader(std::string_view command, const Value& args, const ChannelFactory& channels)
      : command_(command), args_(args), channels_(channels) {}

  // A required string. On failure it returns an empty string that is never used, because call()
  // checks ok() before running the body.
  std::string text(std::string_view key) {
    const Value* v = required(key);
    if (!v) return {};
    if (!v->is_string()) {
      fail_type(key, "a string", *v);
      return {};
    }
    return v->get<std::string>();
  }

  // Missing and null both give nullopt without an error. Any other non-string, e.g. 12, fails with
  // "expected a string, got the number 12".
  std::optional<std::string> optional_text(std::string_view key) {
    const Value* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      fail_type(key, "a string", *v);
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  // Any value that is present and not null is copied unchanged, objects and arrays included. Only
  // missing or null gives nullopt.
  std::optional<Value> optional_any(std::string_view key) {
    const Value* v = optional(key);
    if (!v) return std::nullopt;
    return *v;
  }

  // Accepts unsigned numbers up to 4294967295 and signed integers from 0 to that same maximum. For
  // example, -1 is signed and below 0, and 4294967296 is unsigned but above the maximum, so both
  // fail. Floats, even 1.0, match neither branch and fail too.
  uint32_t u32(std::string_view key) {
    const Value* v = required(key);
    if (!v) return 0;
    constexpr auto kMax = std::numeric_limits<uint32_t>::max();
    if (v->is_number_unsigned() && v->get<uint64_t>() <= kMax) {
      return static_cast<uint32_t>(v->get<uint64_t>());
    }
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      int64_t n = v->get<int64_t>();
      if (n >= 0 && n <= static_cast<int64_t>(kMax)) return static_cast<uint32_t>(n);
    }
    fail_type(key, "an integer from 0 to 4294967295", *v);
    return 0;
  }

  // Accepts only an object whose single key is kChannelKey with a non-negative integer id, and
  // only when the factory returns a channel for that id. Any other case, including a factory
  // answering null for {"$ostrelChannel": 9}, fails as "expected a channel, got an object".
  ChannelPtr channel(std::string_view key) {
    const Value* v = required(key);
    if (!v) return nullptr;
    if (v->is_object() && v->size() == 1) {
      auto it = v->find(kChannelKey);
      bool id_ok = it != v->end() && it->is_number_integer() &&
                   (it->is_number_unsigned() || it->get<int64_t>() >= 0);
      if (id_ok && channels_) {
        if (ChannelPtr c = channels_(it->get<uint64_t>())) return c;
      }
    }
    fail_type(key, "a channel", *v);
    return nullptr;
  }

  bool ok() const { return !error_; }
  // Only meaningful when ok() is false.
  std::string error() const { return *error_; }

 private:
  // The value under `key`, or null (and the error set) when it is missing.
  const Value* required(std::string_view key) {
    // Once an error is set, later reads return null without calling fail again. This keeps the
    // first failing key as the one reported.
    if (error_) return nullptr;
    const Value* v = find(key);
    // The message names the key again inside the outer "invalid args `KEY`" text, e.g. "command
    // local_check_folder missing required key path".
    if (!v) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return v;
  }

  // The value under `key`, or null when it is missing or null.
  const Value* optional(std::string_view key) {
    // Never sets an error for an absent or null key; only the typed readers above reject a present
    // value of the wrong kind.
    if (error_) return nullptr;
    const Value* v = find(key);
    return v && !v->is_null() ? v : nullptr;
  }

  const Value* find(std::string_view key) const {
    // Arguments that are not an object, such as an array or a string, have no keys. Every required
    // key then fails as missing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  void fail_type(std::string_view key, std::string_view want, const Value& got) {
    fail(key, fmt::format("expected {}, got {}", want, describe(got)));
  }

  // Overwrites error_. It is reached only after required() or optional() found no earlier error,
  // so the first message stands.
  void fail(std::string_view key, const std::string& message) {
    error_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
  }

  std::string_view command_;
  const Value& args_;
  const ChannelFactory& channels_;
  std::optional<std::string> error_;
};

// The answer for a command whose body is left empty.
CommandResult not_implemented() { return std::unexpected(std::string(kNotImplemented)); }

// Commands without arguments read nothing, so whatever arguments were sent never fail them.
CommandResult call(const Body& body) { return body ? body() : not_implemented(); }

// All the reader calls in the designated initialiser have already run by the time this is entered.
// A decoding error therefore wins over an empty body, which is why a missing "path" is reported
// before "not-implemented".
template <class Args>
CommandResult call(const BodyOf<Args>& body, ArgReader& reader, Args args) {
  if (!reader.ok()) return std::unexpected(reader.error());
  return body ? body(args) : not_implemented();
}

}  // namespace

// Exact comparison against the table, so "Local_Status" or "local_status " do not match.
bool is_command_name(std::string_view name) {
  return std::ranges::any_of(kCommands, [&](const CommandInfo& c) { return c.name == name; });
}

// The bodies are moved into a shared, immutable copy that tasks can keep alive on their own.
CommandTable::CommandTable(CommandBodies bodies, TaskRunner tasks)
    : bodies_(std::make_shared<const CommandBodies>(std::move(bodies))), tasks_(std::move(tasks)) {}

// Runs on whatever thread calls it: the main thread for commands that run at once, a worker for
// tasks.
CommandResult CommandTable::run_command(const CommandBodies& b, std::string_view name,
                                        const Value& args, const ChannelFactory& channels) {
  ArgReader r(name, args, channels);
  // Each argument list is read in the table's order: designated initialisers
  // are evaluated in order, so the first failing key is the one reported.
  if (name == "local_status") return call(b.local_status);
  if (name == "local_pick_folder") return call(b.local_pick_folder);
  // Each argument struct is built from reader calls, and call() then checks the reader's state
  // before the body runs.
  if (name == "local_check_folder") {
    return call(b.local_check_folder, r, CheckFolderArgs{.path = r.text("path")});
  }
  if (name == "local_list_sessions") return call(b.local_list_sessions);
  if (name == "local_agent_request") {
    return call(b.local_agent_request, r,
                AgentRequestArgs{.method = r.text("method"),
                                 .path = r.text("path"),
                                 .body = r.optional_any("body"),
                                 .workspace_id = r.text("workspaceId"),
                                 .project_id = r.text("projectId")});
  }
  // "onEvent" is read last, so a bad channel is reported only when every key before it decoded.
  if (name == "local_socket_open") {
    return call(b.local_socket_open, r,
                SocketOpenArgs{.kind = r.text("kind"),
                               .workspace_id = r.text("workspaceId"),
                               .project_id = r.text("projectId"),
                               .last_event_id = r.optional_text("lastEventId"),
                               .on_event = r.channel("onEvent")});
  }
  // "id" is read before "data", so {"id": -1} with no "data" reports "id".
  if (name == "local_socket_send") {
    return call(b.local_socket_send, r,
                SocketSendArgs{.id = r.u32("id"), .data = r.text("data")});
  }
  if (name == "local_socket_close") {
    return call(b.local_socket_close, r, SocketCloseArgs{.id = r.u32("id")});
  }
  if (name == "connect_claude_start") return call(b.connect_claude_start);
  if (name == "connect_claude_poll") return call(b.connect_claude_poll);
  if (name == "connect_claude_submit") {
    return call(b.connect_claude_submit, r, ClaudeSubmitArgs{.code = r.text("code")});
  }
  if (name == "connect_claude_cancel") return call(b.connect_claude_cancel);
  if (name == "connect_claude_debug") return call(b.connect_claude_debug);
  // A name with no branch here is answered in the same wording as a name missing from kCommands.
  return std::unexpected(fmt::format("Command {} not found", name));
}

namespace {

// A body that throws (no thread, no memory) fails its own call, never the app.
CommandResult run_guarded(const CommandBodies& b, const Invocation& call) {
  // Only std::exception and its subclasses are caught; their what() text becomes this call's
  // error, prefixed with "command NAME:".
  try {
    return CommandTable::run_command(b, call.name, call.args, call.channels);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("command {}: {}", call.name, e.what()));
  }
}

}  // namespace

void CommandTable::invoke(Invocation call, Responder respond) const {
  // The permission check comes first, so a refused call decodes nothing and starts no task. Names
  // outside the table are refused here with the ACL message.
  if (auto refused = check_permission(call.window_label, call.page_url, call.name)) {
    respond(std::unexpected(std::move(*refused)));
    return;
  }
  // The table lookup supplies the run mode.
  auto info = std::ranges::find_if(kCommands, [&](const CommandInfo& c) { return c.name == call.name; });
  if (info == kCommands.end()) {
    respond(std::unexpected(fmt::format("Command {} not found", call.name)));
    return;
  }
  // Commands that run at once, socket send and close, are answered on the calling thread before
  // invoke returns.
  if (info->mode == RunMode::kAtOnce) {
    respond(run_guarded(*bodies_, call));
    return;
  }
  // The task owns a copy of the shared bodies pointer, the moved call and the responder. Decoding
  // happens inside the task, so even bad arguments for a task command are answered from the
  // worker.
  tasks_([bodies = bodies_, call = std::move(call), respond = std::move(respond)]() mutable {
    respond(run_guarded(*bodies, call));
  });
}

}  // namespace ostrel::lib
