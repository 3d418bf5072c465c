// Decides per workspace which terminal connection may type (the writer) and
// which only watch (the readers). The first connection of a workspace without
// connections is the writer; when the writer leaves, the oldest reader takes
// over. Roles change at no other time.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ostrel::ptyx {

// Tells a connection its role: true for writer, false for reader. It may block
// (it writes to the network) and may take the connection's own locks; it is
// never called with the broker's lock held.
using RoleFunc = std::function<void(bool writer)>;

namespace detail {
struct BrokerState;
struct BrokerClient;
}  // namespace detail

// One registered connection, as attach() returns it. Copies refer to the same
// registration.
class Attachment {
 public:
  Attachment() = default;
  // Whether this connection is the writer now.
  bool is_writer() const;
  // Unregisters the connection; when it was the writer, the oldest reader
  // becomes the writer and is told so before this returns. Once it returns,
  // this connection's role function is not running and is never called
  // again. Must not be called from a role function or while holding a lock
  // that a role function takes. Later calls do nothing.
  void detach() const;

 private:
  friend class Broker;
  Attachment(std::shared_ptr<detail::BrokerState> state, std::string workspace_id,
             std::shared_ptr<detail::BrokerClient> client);

  std::shared_ptr<detail::BrokerState> state_;
  std::string workspace_id_;
  std::shared_ptr<detail::BrokerClient> client_;
};

// One per agent; safe from any thread.
//
// Role notices of one connection are sent one at a time and each states the
// role the connection has when it is sent, so a notice that was overtaken
// (a reader promoted while it was still being told that it reads) is
// corrected: the last role a connection is told always equals is_writer().
// A notice that would repeat the role last told is not sent again, and a
// connection that has detached is told nothing more.
class Broker {
 public:
  Broker();

  // Registers a connection of `workspace_id` and tells it its role through
  // `set_role` before returning, so the role is the first thing it is sent.
  Attachment attach(const std::string& workspace_id, RoleFunc set_role);

 private:
  std::shared_ptr<detail::BrokerState> state_;
};

}  // namespace ostrel::ptyx
