// The cast file writer: an asciicast version 2 header line, then one output
// event per batch of terminal bytes, each a compact JSON line
// [seconds,"o",text]. Writes that arrive within one batching window of a
// batch's first write share its event; there is no timer, so an open batch
// is emitted by the first write a window or more after it opened, or by
// flush()/close().
//
// Errors are sticky: once writing an event fails, every later write and
// flush answers that error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cast/clock.h"

namespace ostrel::cast {

// Settings of a writer and of a recorder. Zero values take the defaults.
struct Options {
  int width = 0;                     // header columns; <= 0 means 80
  int height = 0;                    // header rows; <= 0 means 24
  std::shared_ptr<Clock> clock;      // null means real_clock()
  std::chrono::nanoseconds window{}; // batching window; <= 0 means 5 ms
  // Recorder only: values masked in the recorded output, as the terminal
  // stream masks them for viewers.
  std::vector<std::string> secrets;
};

inline constexpr int kDefaultWidth = 80;
inline constexpr int kDefaultHeight = 24;
inline constexpr std::chrono::nanoseconds kDefaultWindow = std::chrono::milliseconds(5);

// Where the cast's bytes go. write() takes all of `data` or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status write(std::string_view data) = 0;
};

// An event time in seconds as the cast file writes it: whole seconds plus the
// remaining nanoseconds / 1e9 as a double, negative as 0, in the shortest
// digits that read back as the same double, plain decimal unless the value is
// below one millionth ("0.007", "1.5", "1e-9").
std::string format_seconds(std::chrono::nanoseconds d);

class Writer {
 public:
  // Reads the clock once for the start time and puts the header line into the
  // 4096-byte buffer (nothing reaches `dest` yet). `dest` must outlive the
  // writer.
  static base::Result<std::unique_ptr<Writer>> create(Sink& dest, Options opts);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds terminal output to the open batch, first emitting that batch when it
  // opened a window or more ago. On an error that was already kept the bytes
  // are dropped; when this call's emit fails the bytes still join the batch
  // and the error is answered (and kept).
  base::Status write(std::string_view data);
  // Emits the open batch and pushes the buffer to the destination. A failed
  // push is answered but not kept.
  base::Status flush();
  base::Status close() { return flush(); }

 private:
  Writer(Sink& dest, std::shared_ptr<Clock> clock, std::chrono::nanoseconds window, Time start);

  // Pushes the open batch into the buffer. Only the part that ends on a whole
  // UTF-8 character goes out unless `all`: a character cut by the batch edge
  // waits for its remaining bytes instead of becoming U+FFFD. Caller holds mu_.
  void emit(bool all);
  // The 4096-byte buffer over dest_; its failures are sticky (buffer_err_).
  base::Status buffered_write(std::string_view data);
  base::Status buffered_flush();

  std::mutex mu_;
  Sink& dest_;
  std::string buf_;
  std::optional<base::Error> buffer_err_;
  std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds window_;
  Time start_;
  std::string pending_;
  Time pending_start_;
  bool has_pending_ = false;
  std::optional<base::Error> err_;
};

}  // namespace ostrel::cast
