#include "conversation/ticker.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::conversation {

namespace {

using base::Clock;

struct Sleeper {
  std::mutex mu;
  std::condition_variable cv;
  const std::function<bool()>* news = nullptr;
  std::chrono::milliseconds interval{0};
  bool ended = false;     // the context ended
  bool found = false;     // `news` answered true
  bool checking = false;  // the ticker is inside `news`
  bool gone = false;      // the caller has returned; `news` is dangling
};

Clock::time_point on_grid(Clock::time_point t) {
  auto grain = std::chrono::duration_cast<Clock::duration>(kTickGrain);
  auto since = t.time_since_epoch();
  auto rounded = (since + grain - Clock::duration(1)) / grain * grain;
  return Clock::time_point(rounded);
}

class Ticker {
 public:
  static Ticker& instance() {
    // Never destroyed: its thread may still wait when the process exits.
    static auto* ticker = new Ticker();
    return *ticker;
  }

  void add(Clock::time_point due, std::shared_ptr<Sleeper> s) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    auto it = queue_.emplace(on_grid(due), std::move(s));
    if (it == queue_.begin()) cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    std::vector<std::pair<Clock::time_point, std::shared_ptr<Sleeper>>> due;
    while (true) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        due.emplace_back(queue_.begin()->first, std::move(queue_.begin()->second));
        queue_.erase(queue_.begin());
      }
      lock.unlock();
      for (auto& [tick, s] : due) check(tick, std::move(s));
      due.clear();
      lock.lock();
    }
  }

  // Runs one sleeper's check without holding its lock, so that a check that
  // takes a lock of the owner cannot deadlock with the context's callback.
  void check(Clock::time_point tick, std::shared_ptr<Sleeper> s) {
    std::unique_lock lock(s->mu);
    if (s->ended || s->gone) return;
    s->checking = true;
    lock.unlock();
    bool found = (*s->news)();
    lock.lock();
    s->checking = false;
    if (found || s->ended) {
      // A caller whose context ended during the check waits for its end too.
      s->found = found;
      s->cv.notify_all();
      return;
    }
    auto next = tick + s->interval;
    auto now = Clock::now();
    if (next <= now) next = now + s->interval;
    lock.unlock();
    add(next, std::move(s));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::shared_ptr<Sleeper>> queue_;
  bool started_ = false;
};

}  // namespace

bool sleep_until_news(const base::ContextPtr& ctx, Clock::time_point first,
                      std::chrono::milliseconds interval, const std::function<bool()>& news) {
  auto s = std::make_shared<Sleeper>();
  s->news = &news;
  s->interval = interval;
  std::weak_ptr<Sleeper> weak = s;
  uint64_t callback = ctx->on_done([weak] {
    if (auto held = weak.lock()) {
      std::lock_guard lock(held->mu);
      held->ended = true;
      held->cv.notify_all();
    }
  });
  Ticker::instance().add(first, s);
  bool found = false;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return (s->ended || s->found) && !s->checking; });
    found = s->found && !s->ended;
    s->gone = true;
  }
  ctx->remove_callback(callback);
  return found;
}

}  // namespace ostrel::conversation
