#include "conversation/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "conversation/ticker.h"

namespace ostrel::conversation {

namespace {

constexpr size_t kKeptBuffer = 1 << 20;

}  // namespace

Watcher::Watcher(PathFunc path_fn, int64_t start_offset, std::chrono::milliseconds interval)
    : path_fn_(std::move(path_fn)), offset_(start_offset < 0 ? 0 : start_offset), interval_(interval) {}

void Watcher::run(const base::ContextPtr& ctx, EventQueue& queue) {
  std::function<bool()> news = [this] { return has_news(); };
  while (!ctx->done()) {
    if (!poll(ctx, queue)) return;
    if (!sleep_until_news(ctx, base::Clock::now() + interval_, interval_, news)) return;
  }
}

bool Watcher::has_news() const {
  std::string path = path_fn_();
  if (path.empty()) return false;
  if (path != last_path_) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Grown, or shrunk below what was read: either way poll() has work.
  return st.st_size != offset_;
}

bool Watcher::poll(const base::ContextPtr& ctx, EventQueue& queue) {
  std::string path = path_fn_();
  if (path.empty()) return true;
  if (path != last_path_) {
    // The first path keeps the start offset; a later one is another transcript.
    if (!last_path_.empty()) {
      offset_ = 0;
      partial_.clear();
    }
    last_path_ = path;
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return true;
  int64_t size = st.st_size;
  if (size < offset_) {
    // Shorter than what was read: the file was truncated or replaced, and
    // reading on from the old offset would join unrelated bytes and lose
    // the records now below it.
    offset_ = 0;
    partial_.clear();
  }
  if (size <= offset_) return true;
  if (!read_new_bytes(path, size)) return true;

  // Offset of partial_'s first byte in the file.
  int64_t base_offset = offset_ - static_cast<int64_t>(partial_.size());
  size_t line_start = 0;
  bool alive = true;
  while (line_start < partial_.size()) {
    const void* nl = std::memchr(partial_.data() + line_start, '\n', partial_.size() - line_start);
    if (nl == nullptr) break;
    size_t end = static_cast<const char*>(nl) - partial_.data();
    std::string_view line(partial_.data() + line_start, end - line_start);
    line_start = end + 1;
    auto ev = decode(line);
    if (!ev) continue;
    ev->id = base_offset + static_cast<int64_t>(line_start);
    // One wake-up for the consumer per pass rather than per record.
    if (!queue.push_deferred(ctx, std::move(*ev))) {
      alive = false;
      break;
    }
  }
  queue.flush();
  partial_.erase(0, line_start);
  // A catch-up read of a large transcript leaves a large buffer behind.
  if (partial_.capacity() > kKeptBuffer && partial_.size() < partial_.capacity() / 4) {
    partial_.shrink_to_fit();
  }
  return alive;
}

bool Watcher::read_new_bytes(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t want = static_cast<size_t>(size - offset_);
  size_t old = partial_.size();
  size_t got = 0;
  // Bytes appended after the size was taken are left for a later pass.
  partial_.resize_and_overwrite(old + want, [&](char* buf, size_t) {
    while (got < want) {
      ssize_t n = ::pread(fd, buf + old + got, want - got, offset_ + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return old + got;
  });
  ::close(fd);
  offset_ += static_cast<int64_t>(got);
  return got > 0;
}

}  // namespace ostrel::conversation
