// Gathers one connection's terminal output into numbered batches: a batch
// leaves at the first tick of the interval after its oldest byte came, or at
// once when a write brings the buffer to the threshold. Numbers start at 0
// and are handed out once each, in increasing order, to flushed batches and
// through next_seq(); an empty buffer is never flushed and uses no number.
//
// It keeps no timer of its own: the owner's event loop asks due() how long
// it may wait and calls tick() when it wakes. Not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
  using Clock = std::chrono::steady_clock;
  // Receives a batch and its number. Its error reaches only the caller of
  // write(), tick() or flush(); the batch is gone either way and its number
  // used.
  // The batch is valid only during the call.
  using SendFunc = std::function<base::Status(uint64_t seq, std::string_view batch)>;

  // Ticks fall every `interval` from `origin` on.
  Coalescer(Clock::duration interval, size_t threshold, SendFunc send, Clock::time_point origin = Clock::now());
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Appends a copy of `bytes`, which came at `now`; when the buffer then
  // holds `threshold` bytes or more, flushes and returns the flush's result.
  base::Status write(std::string_view bytes, Clock::time_point now = Clock::now());

  // The tick at which the buffer must leave; nullopt while it is empty.
  std::optional<Clock::time_point> due() const { return due_; }
  // Flushes when due() has come by `now`.
  base::Status tick(Clock::time_point now = Clock::now());

  // Sends the buffer as the next batch unless it is empty.
  base::Status flush();

  // Hands out the next number, for a last piece of output that does not pass
  // through the buffer; flush() first so that the pieces stay in order.
  uint64_t next_seq() { return seq_++; }

 private:
  const Clock::duration interval_;
  const size_t threshold_;
  const SendFunc send_;
  const Clock::time_point origin_;

  std::string buf_;  // keeps its capacity from batch to batch
  std::optional<Clock::time_point> due_;  // set while buf_ holds bytes
  uint64_t seq_ = 0;
};

}  // namespace ostrel::ptyx
