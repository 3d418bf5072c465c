// Per-workspace locks: one mutex per workspace id, made on first use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::workspace {

class LockTable {
 public:
  // Takes the workspace's lock, waiting while another holder keeps it;
  // released when the returned lock goes out of scope.
  std::unique_lock<std::mutex> lock(const std::string& workspace_id) {
    std::mutex* mu;
    {
      std::lock_guard<std::mutex> map_lock(mu_);
      auto& slot = locks_[workspace_id];
      if (!slot) slot = std::make_unique<std::mutex>();
      mu = slot.get();  // entries are never removed, so the pointer stays valid
    }
    return std::unique_lock<std::mutex>(*mu);
  }

 private:
  std::mutex mu_;  // guards locks_, held only for the map access
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace ostrel::workspace
