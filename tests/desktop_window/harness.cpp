// The real main window with bodies of the test's own, to check what the page
// bridge promises the modules: result and message key order, channel order,
// channels that die with their page, the page-load hook; and a flood of
// messages to the page, sent as the relay sends them, for the app's memory.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "shell/app.h"

using ostrel::lib::ChannelPtr;
using ostrel::lib::CommandResult;
using Value = base::json::Value;

int main() {
  static std::mutex mu;
  static ChannelPtr kept;  // the channel of the last local_socket_open
  static std::atomic<int> page_loads = 0;

  ostrel::lib::AppParts parts;
  parts.on_page_load = [] { page_loads++; };
  parts.bodies.local_status = [] {
    return CommandResult(Value::parse(R"({"z":1,"a":{"y":2,"b":3},"s":"</script><b>\u2028'\"${x}"})"));
  };
  parts.bodies.local_socket_open = [](const ostrel::lib::SocketOpenArgs& a) {
    if (a.kind == "flood") {
      // workspaceId: how many messages of 1 MiB. Like the relay, it holds
      // back while more than 8 MiB wait for the page; "close" ends it.
      int count = std::stoi(a.workspace_id);
      std::thread([channel = a.on_event, count] {
        constexpr size_t kBacklog = 8 << 20;
        const std::string mib(1 << 20, 'x');
        for (int i = 0; i < count; i++) {
          if (!channel->send(Value{{"type", "message"}, {"data", mib}})) return;
          if (channel->waiting() <= kBacklog) continue;
          auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
          auto drained = std::make_shared<bool>(false);
          channel->when_waiting_at_most(kBacklog, [state, drained] {
            std::lock_guard lock(state->first);
            *drained = true;
            state->second.notify_all();
          });
          std::unique_lock lock(state->first);
          state->second.wait(lock, [&] { return *drained; });
        }
        channel->send(Value{{"type", "close"}, {"code", 1000}, {"reason", ""}});
      }).detach();
      return CommandResult(Value(1));
    }
    for (int i = 1; i <= 3; i++) {
      a.on_event->send(Value::parse(R"({"seq":)" + std::to_string(i) + R"(,"b":1,"a":2})"));
    }
    std::lock_guard lock(mu);
    kept = a.on_event;
    return CommandResult(Value(7));
  };
  parts.bodies.local_socket_send = [](const ostrel::lib::SocketSendArgs&) {
    std::lock_guard lock(mu);
    return CommandResult(Value(kept && kept->send(Value("late"))));
  };
  parts.bodies.local_list_sessions = [] { return CommandResult(Value(page_loads.load())); };
  parts.bodies.connect_claude_debug = [] {
    return CommandResult(std::unexpected(std::string("agent: bad \"thing\" </script>")));
  };
  return ostrel::lib::run_app(std::move(parts));
}
