// Following a transcript: chunked reads, offsets, replaced and cut files, wakes.
#include "conversation/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "conversation/ticker.h"

namespace ostrel::conversation {

namespace {

// A buffer that grew for a long line is given back once it is mostly empty.
constexpr size_t kKeptBuffer = 1 << 20;

}  // namespace

Watcher::Watcher(PathFunc path_fn, int64_t start_offset, std::chrono::milliseconds interval,
                 WatcherLimits limits)
    : path_fn_(std::move(path_fn)),
      offset_(start_offset < 0 ? 0 : start_offset),
      interval_(interval),
      limits_(limits) {
  if (limits_.read_chunk == 0) limits_.read_chunk = 1;
}

void Watcher::run(const base::ContextPtr& ctx, EventQueue& queue) {
  std::function<bool()> news = [this] { return has_news(); };
  while (!ctx->done()) {
    if (!poll(ctx, queue)) return;
    wake_.follow(last_path_);
    if (!sleep_until_news(ctx, base::Clock::now() + interval_, interval_, news, &wake_)) return;
  }
}

bool Watcher::has_news() const {
  std::string path = path_fn_().path;
  if (path.empty()) return false;
  if (path != last_path_) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Grown, or shrunk below what was read: either way poll() has work.
  return st.st_size != offset_;
}

void Watcher::restart() {
  offset_ = 0;
  partial_.clear();
  skipping_ = false;
}

bool Watcher::poll(const base::ContextPtr& ctx, EventQueue& queue) {
  Transcript transcript = path_fn_();
  const std::string& path = transcript.path;
  if (path.empty()) return true;
  if (path != last_path_) {
    // The first path keeps the start offset, unless the id it came as lies
    // in an earlier transcript; a later path is another transcript.
    if (!last_path_.empty() || offset_ < transcript.id_base) {
      restart();
    } else {
      offset_ -= transcript.id_base;
    }
    last_path_ = path;
    id_base_ = transcript.id_base;
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  int64_t size = st.st_size;
  // Shorter than what was read: the file was truncated or replaced, and
  // reading on from the old offset would join unrelated bytes and lose the
  // records now below it.
  if (size < offset_) restart();
  if (size <= offset_) return true;

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  bool alive = true;
  // Bytes appended after the size was taken are left for a later pass.
  while (alive && offset_ < size) {
    size_t old = partial_.size();
    if (read_chunk(fd, size) == 0) break;
    alive = take_lines(ctx, queue, old);
    // One wake-up for the consumer per chunk rather than per record.
    queue.flush();
  }
  ::close(fd);
  if (partial_.capacity() > kKeptBuffer && partial_.size() < partial_.capacity() / 4) {
    partial_.shrink_to_fit();
  }
  return alive;
}

size_t Watcher::read_chunk(int fd, int64_t size) {
  size_t want = std::min<size_t>(limits_.read_chunk, static_cast<size_t>(size - offset_));
  size_t old = partial_.size();
  size_t got = 0;
  partial_.resize_and_overwrite(old + want, [&](char* buf, size_t) {
    while (got < want) {
      ssize_t n = ::pread(fd, buf + old + got, want - got, offset_ + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return old + got;
  });
  high_water_ = std::max(high_water_, partial_.capacity());
  offset_ += static_cast<int64_t>(got);
  return got;
}

bool Watcher::take_lines(const base::ContextPtr& ctx, EventQueue& queue, size_t scan_from) {
  if (skipping_) {
    // Everything in partial_ is new and belongs to the overlong line up to
    // its line feed.
    const void* nl = std::memchr(partial_.data(), '\n', partial_.size());
    if (nl == nullptr) {
      partial_.clear();
      return true;
    }
    partial_.erase(0, static_cast<const char*>(nl) - partial_.data() + 1);
    skipping_ = false;
    scan_from = 0;
  }

  // Offset of partial_'s first byte in the file.
  int64_t base_offset = offset_ - static_cast<int64_t>(partial_.size());
  size_t line_start = 0;
  size_t scan = scan_from;
  bool alive = true;
  while (scan < partial_.size()) {
    const void* nl = std::memchr(partial_.data() + scan, '\n', partial_.size() - scan);
    if (nl == nullptr) break;
    size_t end = static_cast<const char*>(nl) - partial_.data();
    std::string_view line(partial_.data() + line_start, end - line_start);
    line_start = end + 1;
    scan = line_start;
    auto ev = decode(line);
    if (!ev) continue;
    ev->id = id_base_ + base_offset + static_cast<int64_t>(line_start);
    if (!queue.push_deferred(ctx, std::move(*ev))) {
      alive = false;
      break;
    }
  }
  partial_.erase(0, line_start);
  if (partial_.size() > limits_.max_line) {
    // Kept whole, one line could hold the whole transcript in memory.
    partial_.clear();
    skipping_ = true;
  }
  return alive;
}

}  // namespace ostrel::conversation
