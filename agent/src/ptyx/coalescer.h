// Gathers one connection's terminal output into numbered batches: a batch
// leaves at every tick of the interval, or at once when a write brings the
// buffer to the threshold. Numbers start at 0 and are handed out once each, in
// increasing order, to flushed batches and through next_seq(); an empty
// buffer is never flushed and uses no number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::ptyx {

// The terminal stream's batching: small output waits at most this long...
inline constexpr std::chrono::milliseconds kBatchInterval{16};
// ...and heavy output leaves in batches of about this many bytes.
inline constexpr size_t kBatchThreshold = 4096;

class Coalescer {
 public:
  // Receives a batch and its number. Its error reaches only the caller of
  // write() or flush(); the batch is gone either way and its number used.
  using SendFunc = std::function<base::Status(uint64_t seq, std::string batch)>;

  Coalescer(std::chrono::steady_clock::duration interval, size_t threshold, SendFunc send);
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Appends a copy of `bytes`; when the buffer then holds `threshold` bytes or
  // more, flushes in the caller's thread and returns the flush's result.
  base::Status write(std::string_view bytes);

  // The timer loop: flushes at every tick (errors ignored) until stop(), then
  // flushes once more and returns.
  void run();
  // Ends run(); later calls do nothing.
  void stop();

  // Hands out the next number, for a last piece of output that does not pass
  // through the buffer. Call it inside exclusive() so that the piece is sent
  // in number order.
  uint64_t next_seq();

  // Sends the buffer as the next batch unless it is empty. Flushes never
  // overlap: one waits for another's send to return, so batches reach `send`
  // in the order of their numbers.
  base::Status flush();

  // Runs `fn` while no flush runs and none can start, as when the connection
  // masks and sends its held-back rest with a number from next_seq(). `fn`
  // must not call write() or flush().
  template <class F>
  decltype(auto) exclusive(F&& fn) {
    std::lock_guard lock(flush_mu_);
    return fn();
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  const size_t threshold_;
  const SendFunc send_;

  std::mutex flush_mu_;  // held across a flush's send; taken before mu_
  std::mutex mu_;        // guards buf_, seq_ and done_
  std::condition_variable done_cv_;
  std::string buf_;
  uint64_t seq_ = 0;
  bool done_ = false;
};

}  // namespace ostrel::ptyx
