// The shared timing of sleeping watchers. An idle watcher costs a thread
// wake-up per poll when it sleeps on its own; with a hundred watchers at four
// polls a second those wake-ups alone come near a hundredth of a core. Here a
// sleeping watcher's cheap check (is there anything to read?) runs on the
// process's timer thread (base/timer.h) instead, and the watcher's own thread
// wakes only when there is, or when its file reports a change (file_wake.h).
//
// Ticks are rounded up to a grid of kTickGrain, so the timer wakes at most
// once per grain however many watchers sleep.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.h"
#include "conversation/file_wake.h"

namespace ostrel::conversation {

inline constexpr std::chrono::milliseconds kTickGrain{20};

// Blocks until `news` answers true at one of the ticks `first`, `first` +
// `interval`, ... (a tick that has passed is skipped), until `wake` (when
// given) reports a change of its file, or until `ctx` ends. True when there
// is news or a change, false when the context ended.
//
// `news` runs on the timer thread while the caller is blocked here, never
// after this returns; it must be quick, since every sleeping watcher and
// every context deadline waits for it.
bool sleep_until_news(const base::ContextPtr& ctx, base::Clock::time_point first,
                      std::chrono::milliseconds interval, const std::function<bool()>& news,
                      FileWake* wake = nullptr);

}  // namespace ostrel::conversation
