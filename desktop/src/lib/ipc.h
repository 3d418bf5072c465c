// What a desktop command hands back to the page, and the page's channels.
// Every module's command bodies answer a CommandResult; the command table
// turns it into the resolved or rejected promise of ostrelDesktop.invoke.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

namespace ostrel::lib {

// A JSON value for the page (null for "no result"), or the plain error text
// the page's promise rejects with.
using CommandResult = std::expected<base::json::Value, std::string>;

// A channel the page made with `new ostrelDesktop.Channel()` and passed as a
// command argument. Messages reach its onmessage in the order they were sent.
// A channel belongs to the page it was made in: once another page has
// committed in the window, send answers false and the message is dropped.
// Safe to call from any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const base::json::Value& message) = 0;
  // Bytes sent that the page has not taken in yet. A sender that can hold
  // back (a relay reading from the agent) keeps this bounded.
  virtual size_t waiting() const { return 0; }
  // Calls `ready` once, on any thread, as soon as no more than `limit` bytes
  // wait; at once when that is so already. Replaces an earlier call's wish.
  virtual void when_waiting_at_most(size_t limit, std::function<void()> ready) {
    (void)limit;
    ready();
  }
};
using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace ostrel::lib
