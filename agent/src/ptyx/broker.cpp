// Writer and reader roles per workspace.
#include "ptyx/broker.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ostrel::ptyx {

namespace detail {

struct BrokerClient {
  explicit BrokerClient(RoleFunc f) : set_role(std::move(f)) {}

  const RoleFunc set_role;
  std::mutex notice_mu;     // one role notice at a time; taken before BrokerState::mu
  std::optional<bool> told;  // guarded by notice_mu
  bool detached = false;     // guarded by BrokerState::mu
};

struct BrokerState {
  struct Entry {
    std::shared_ptr<BrokerClient> writer;
    std::deque<std::shared_ptr<BrokerClient>> readers;  // oldest first
  };

  std::mutex mu;  // guards sessions and the detached flags
  std::unordered_map<std::string, Entry> sessions;

  bool is_writer_locked(const std::string& ws, const BrokerClient* c) const {
    auto it = sessions.find(ws);
    return it != sessions.end() && it->second.writer.get() == c;
  }

  // Tells the client the role it has now. Runs outside mu (the role function
  // may block on the network); mu is taken only to read the role.
  void notify(const std::string& ws, BrokerClient& c) {
    std::lock_guard notice(c.notice_mu);
    bool writer;
    {
      std::lock_guard lock(mu);
      if (c.detached) return;
      writer = is_writer_locked(ws, &c);
    }
    if (c.told == writer) return;
    c.told = writer;
    c.set_role(writer);
  }
};

}  // namespace detail

using detail::BrokerClient;
using detail::BrokerState;

Attachment::Attachment(std::shared_ptr<BrokerState> state, std::string workspace_id,
                       std::shared_ptr<BrokerClient> client)
    : state_(std::move(state)), workspace_id_(std::move(workspace_id)), client_(std::move(client)) {}

bool Attachment::is_writer() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->is_writer_locked(workspace_id_, client_.get());
}

void Attachment::detach() const {
  if (!state_) return;
  std::shared_ptr<BrokerClient> promoted;
  {
    std::lock_guard lock(state_->mu);
    client_->detached = true;
    auto it = state_->sessions.find(workspace_id_);
    if (it == state_->sessions.end()) return;  // detached before: no notice can be running
    auto& entry = it->second;
    if (entry.writer == client_) {
      entry.writer = nullptr;
      if (!entry.readers.empty()) {
        promoted = entry.readers.front();
        entry.readers.pop_front();
        entry.writer = promoted;
      }
    } else if (auto r = std::find(entry.readers.begin(), entry.readers.end(), client_);
               r != entry.readers.end()) {
      entry.readers.erase(r);
    }
    if (!entry.writer && entry.readers.empty()) state_->sessions.erase(it);
  }
  // A notice to this connection may be running in another thread (one that
  // promoted it); once it is over, none can follow, so the caller may free
  // what its role function uses.
  { std::lock_guard wait(client_->notice_mu); }
  if (promoted) state_->notify(workspace_id_, *promoted);
}

Broker::Broker() : state_(std::make_shared<BrokerState>()) {}

Attachment Broker::attach(const std::string& workspace_id, RoleFunc set_role) {
  auto client = std::make_shared<BrokerClient>(std::move(set_role));
  {
    std::lock_guard lock(state_->mu);
    auto& entry = state_->sessions[workspace_id];
    if (!entry.writer) {
      entry.writer = client;
    } else {
      entry.readers.push_back(client);
    }
  }
  state_->notify(workspace_id, *client);
  return Attachment(state_, workspace_id, client);
}

}  // namespace ostrel::ptyx
