// The shared inotify descriptor, its reading thread, and the followers it wakes.
#include "conversation/file_wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::conversation {

namespace {

// Appends and truncations, a file created in place or renamed into place.
constexpr uint32_t kFolderEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

class Notifier;

}  // namespace

struct FileWake::Follower {
  // Guards the two below; taken inside the notifier's lock, never around it.
  std::mutex mu;
  bool changed = false;
  std::function<void()> on_change;

  // The notifier's lock guards these.
  std::string path;
  std::string name;  // the file's name within its folder
  int wd = -1;       // the folder's watch, -1 while there is none

  std::shared_ptr<Notifier> notifier;  // set by the first follow()

  void notify() {
    std::lock_guard lock(mu);
    if (on_change) {
      on_change();
    } else {
      changed = true;
    }
  }
};

namespace {

class Notifier {
 public:
  // The process's notifier, made when there is none.
  static std::shared_ptr<Notifier> acquire() {
    // Never destroyed: a follower may still be let go while the process exits.
    static auto* mu = new std::mutex;
    static auto* current = new std::weak_ptr<Notifier>;
    std::lock_guard lock(*mu);
    if (auto n = current->lock()) return n;
    auto n = std::make_shared<Notifier>();
    *current = n;
    return n;
  }

  Notifier() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without either, every follow() leaves its caller to the polls.
    if (fd_ < 0 || stop_fd_ < 0) return;
    thread_ = std::jthread([this] { loop(); });
  }

  ~Notifier() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void follow(FileWake::Follower& f, const std::string& path) {
    std::lock_guard lock(mu_);
    if (path == f.path && f.wd >= 0) return;
    unfollow_locked(f);
    f.path = path;
    if (!thread_.joinable()) return;
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    f.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (f.name.empty()) return;
    // The same folder gives the same watch, whichever way it is spelt.
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents);
    if (wd < 0) return;
    folders_[wd].push_back(&f);
    f.wd = wd;
    f.notify();
  }

  void unfollow(FileWake::Follower& f) {
    std::lock_guard lock(mu_);
    unfollow_locked(f);
  }

 private:
  void unfollow_locked(FileWake::Follower& f) {
    if (f.wd < 0) return;
    auto it = folders_.find(f.wd);
    f.wd = -1;
    if (it == folders_.end()) return;
    std::erase(it->second, &f);
    if (!it->second.empty()) return;
    ::inotify_rm_watch(fd_, it->first);
    folders_.erase(it);
  }

  void loop() {
    alignas(inotify_event) char buf[16 << 10];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      dispatch(buf, static_cast<size_t>(n));
    }
  }

  void dispatch(const char* buf, size_t len) {
    std::lock_guard lock(mu_);
    for (size_t at = 0; at + sizeof(inotify_event) <= len;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof ev;
      at += sizeof ev + ev.len;
      if (at > len) break;  // the kernel hands out whole events only
      if (ev.mask & IN_Q_OVERFLOW) {
        // Changes were lost: anyone may have missed one.
        for (auto& [wd, followers] : folders_) {
          for (auto* f : followers) f->notify();
        }
        continue;
      }
      auto it = folders_.find(ev.wd);
      if (it == folders_.end()) continue;
      if (ev.mask & IN_IGNORED) {
        // The folder went away; the next follow() sets a watch again.
        for (auto* f : it->second) {
          f->wd = -1;
          f->notify();
        }
        folders_.erase(it);
        continue;
      }
      if (ev.len == 0) continue;
      std::string_view changed(name, strnlen(name, ev.len));
      for (auto* f : it->second) {
        if (f->name == changed) f->notify();
      }
    }
  }

  int fd_ = -1;
  int stop_fd_ = -1;
  std::mutex mu_;
  // Each watched folder's followers.
  std::map<int, std::vector<FileWake::Follower*>> folders_;
  std::jthread thread_;  // last: it reads the members above
};

}  // namespace

FileWake::FileWake() : follower_(std::make_unique<Follower>()) {}

FileWake::~FileWake() {
  if (follower_->notifier) follower_->notifier->unfollow(*follower_);
}

void FileWake::follow(const std::string& path) {
  if (path.empty()) return;
  if (!follower_->notifier) follower_->notifier = Notifier::acquire();
  follower_->notifier->follow(*follower_, path);
}

bool FileWake::arm(std::function<void()> on_change) {
  std::lock_guard lock(follower_->mu);
  if (follower_->changed) {
    follower_->changed = false;
    return false;
  }
  follower_->on_change = std::move(on_change);
  return true;
}

void FileWake::disarm() {
  std::function<void()> dropped;  // destroyed after the lock
  std::lock_guard lock(follower_->mu);
  dropped = std::move(follower_->on_change);
  follower_->on_change = nullptr;
}

}  // namespace ostrel::conversation
