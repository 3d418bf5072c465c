// The ticks of sleeping watchers, laid on the process's timer thread.
#include "conversation/ticker.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/timer.h"

namespace ostrel::conversation {

namespace {

using base::Clock;

struct Sleeper {
  std::mutex mu;
  std::condition_variable cv;
  const std::function<bool()>* news = nullptr;
  std::chrono::milliseconds interval{0};
  bool ended = false;     // the context ended
  bool found = false;     // `news` answered true, or the file changed
  bool checking = false;  // the timer thread is inside `news`
  bool gone = false;      // the caller has returned; `news` is dangling

  void wake_found() {
    std::lock_guard lock(mu);
    found = true;
    cv.notify_all();
  }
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
    // Never destroyed: timer callbacks still pending at exit refer to it.
    static auto* ticker = new Ticker();
    return *ticker;
  }

  void add(Clock::time_point due, std::shared_ptr<Sleeper> s) {
    auto tick = on_grid(due);
    bool first_at_tick;
    {
      std::lock_guard lock(mu_);
      queue_.emplace(tick, std::move(s));
      first_at_tick = armed_.insert(tick).second;
    }
    // One timer callback per tick, whatever the number of sleepers due then.
    if (first_at_tick) base::timer::schedule(tick, [this, tick] { fire(tick); });
  }

 private:
  void fire(Clock::time_point tick) {
    std::vector<std::shared_ptr<Sleeper>> due;
    {
      std::lock_guard lock(mu_);
      armed_.erase(tick);
      auto end = queue_.upper_bound(tick);
      for (auto it = queue_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      queue_.erase(queue_.begin(), end);
    }
    for (auto& s : due) check(tick, std::move(s));
  }

  // Runs one sleeper's check without holding its lock, so that a check that
  // takes a lock of the owner cannot deadlock with the context's callback.
  void check(Clock::time_point tick, std::shared_ptr<Sleeper> s) {
    std::unique_lock lock(s->mu);
    if (s->ended || s->gone || s->found) return;
    s->checking = true;
    lock.unlock();
    bool found = (*s->news)();
    lock.lock();
    s->checking = false;
    if (found || s->found || s->ended) {
      // A caller whose context ended during the check waits for its end too.
      s->found = s->found || found;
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
  std::multimap<Clock::time_point, std::shared_ptr<Sleeper>> queue_;
  // Ticks that have a timer callback on the way.
  std::set<Clock::time_point> armed_;
};

}  // namespace

bool sleep_until_news(const base::ContextPtr& ctx, Clock::time_point first,
                      std::chrono::milliseconds interval, const std::function<bool()>& news,
                      FileWake* wake) {
  auto s = std::make_shared<Sleeper>();
  s->news = &news;
  s->interval = interval;
  // The file changed while the caller was busy: no need to sleep.
  if (wake && !wake->arm([raw = s.get()] { raw->wake_found(); })) return !ctx->done();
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
  // Outside the sleeper's lock: the file's listener takes it.
  if (wake) wake->disarm();
  ctx->remove_callback(callback);
  return found;
}

}  // namespace ostrel::conversation
