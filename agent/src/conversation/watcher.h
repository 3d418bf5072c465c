// Follows a coding-agent transcript while it grows and hands each usable
// record to its owner as an Event, tagged with the byte offset just past the
// record's line, which is the id a client resumes from.
//
// The reader keeps its position in memory only: `offset` is how far the file
// has been read, `partial` the bytes after the last line feed. The position
// moves past a line only once its line feed is there; a complete line that
// cannot be read is skipped for good, its bytes still counting towards later
// ids. A file that is shorter than the position (truncated or rewritten, or
// shorter than the start offset) is read again from its start. When the path
// function names another file, that file is read from its start, its ids
// counted from the base the path function gives it.
//
// A Watcher belongs to one task: run() (or poll()) must not be called from two
// threads at once, and it has no lock. The queue is the only thing shared with
// the owner; it must outlive run(), and the watcher never closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "conversation/file_wake.h"
#include "conversation/queue.h"
#include "conversation/record.h"

namespace ostrel::conversation {

// The transcript to follow: its path ("" while there is none) and the id
// that its first byte stands for. A session that moves on to another
// transcript gives each later file a higher base, so ids keep growing across
// the move; a lone transcript has base 0 and its ids are its byte offsets.
struct Transcript {
  Transcript(std::string p = {}, int64_t base = 0) : path(std::move(p)), id_base(base) {}
  std::string path;
  int64_t id_base = 0;
};

// The transcript to follow now. Called at every poll, on the watcher's task
// or, while the watcher sleeps between polls, on the process's timer thread
// (ticker.h); it is never called from two threads at once, and it must
// return quickly: context deadlines wait behind it.
using PathFunc = std::function<Transcript()>;

using EventQueue = BoundedQueue<Event>;

// What both owners use: room for 64 events, a poll every 250 milliseconds.
inline constexpr size_t kQueueCapacity = 64;
inline constexpr std::chrono::milliseconds kPollInterval{250};

struct WatcherLimits {
  // Bytes asked of the file per read.
  size_t read_chunk = 64 << 10;
  // The longest line kept while its line feed is awaited; far above the
  // largest record the coding agent writes (an image is at most 5 MB, 7 MB
  // in base64).
  size_t max_line = 16 << 20;
};

class Watcher {
 public:
  // `start_offset` is 0 to read from the beginning, or an event id to resume
  // just after that event. It applies to the first path the watcher sees:
  // an id below that transcript's base belongs to an earlier one, and the
  // transcript is read from its start.
  Watcher(PathFunc path_fn, int64_t start_offset,
          std::chrono::milliseconds interval = kPollInterval, WatcherLimits limits = {});

  // Polls at once and then once per interval until `ctx` ends (or the owner
  // closes the queue); then returns. A change of the file reported between
  // polls brings the next poll forward. Blocks: run it on a thread of its own.
  void run(const base::ContextPtr& ctx, EventQueue& queue);

  // One pass: reads what was appended since the last pass and queues its
  // events, waiting while the queue is full. False when the context ended or
  // the queue was closed during that wait; the rest of the pass is dropped.
  bool poll(const base::ContextPtr& ctx, EventQueue& queue);

  // The file offset read up to in the current transcript.
  int64_t offset() const { return offset_; }
  // The most bytes the read buffer has held at once (for tests and
  // benchmarks: it must stay near read_chunk + max_line whatever the file).
  size_t buffer_high_water() const { return high_water_; }

 private:
  // Whether a poll now would find anything to do; the check that runs while
  // the watcher sleeps.
  bool has_news() const;
  // Reads at most one chunk from offset_ (never past `size`) onto partial_;
  // the number of bytes read, 0 at the end or on a failure.
  size_t read_chunk(int fd, int64_t size);
  // Queues the events of the complete lines in partial_ and keeps the rest;
  // `scan_from` is where partial_'s new bytes begin (the old ones hold no
  // line feed). False when the context ended or the queue was closed.
  bool take_lines(const base::ContextPtr& ctx, EventQueue& queue, size_t scan_from);
  void restart();

  PathFunc path_fn_;
  int64_t offset_;
  std::string partial_;
  // The current line grew past max_line: its bytes are dropped up to its
  // line feed.
  bool skipping_ = false;
  std::chrono::milliseconds interval_;
  std::string last_path_;
  // The id of last_path_'s first byte.
  int64_t id_base_ = 0;
  WatcherLimits limits_;
  size_t high_water_ = 0;
  // Follows last_path_ while run() sleeps.
  FileWake wake_;
};

}  // namespace ostrel::conversation
