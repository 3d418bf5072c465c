// The pane recorder: a FIFO that tmux copies the pane into, drained into a masked cast file.
#include "cast/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "ptyx/redactor.h"

namespace ostrel::cast {

namespace {

constexpr size_t kReadSize = 32768;
constexpr int kIdlePauseMs = 20;
// The recording holds everything the session printed.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kCastMode = 0600;
constexpr mode_t kFifoMode = 0600;

using base::path_error;

class FdSink final : public Sink {
 public:
  FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Status write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(path_error("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

struct Recorder::Files {
  int cast_fd = -1;
  int fifo_fd = -1;
  std::unique_ptr<FdSink> sink;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<ptyx::Redactor> redactor;  // drain thread, then the stop sequence
};

Recorder::Recorder(std::shared_ptr<Pane> pane, std::string cast_path, Options opts)
    : pane_(std::move(pane)), cast_path_(std::move(cast_path)), opts_(std::move(opts)) {}

Recorder::~Recorder() { (void)stop(base::Context::background()); }

base::Status Recorder::start(const base::ContextPtr& ctx) {
  std::lock_guard op(op_mu_);
  std::unique_lock lock(mu_);
  if (started_) return {};

  Options opts = opts_;
  if (auto size = pane_->size(ctx)) {
    opts.width = size->first;
    opts.height = size->second;
  }

  std::string folder = std::filesystem::path(cast_path_).parent_path().string();
  if (auto st = base::mkdir_all(folder, kFolderMode); !st) return st;
  // A folder or file left by an older version may be open to everyone.
  if (!folder.empty() && ::chmod(folder.c_str(), kFolderMode) != 0) {
    return base::fail(path_error("chmod", folder, errno));
  }

  auto files = std::make_unique<Files>();
  files->cast_fd = ::open(cast_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCastMode);
  if (files->cast_fd < 0) return base::fail(path_error("open", cast_path_, errno));
  if (::fchmod(files->cast_fd, kCastMode) != 0) {
    int err = errno;
    ::close(files->cast_fd);
    return base::fail(path_error("chmod", cast_path_, err));
  }
  files->redactor = std::make_unique<ptyx::Redactor>(opts.secrets);
  files->sink = std::make_unique<FdSink>(files->cast_fd, cast_path_);
  auto writer = Writer::create(*files->sink, opts);
  if (!writer) {
    ::close(files->cast_fd);
    return std::unexpected(writer.error());
  }
  files->writer = std::move(*writer);

  std::string fifo_path = cast_path_ + std::string(kFifoSuffix);
  ::unlink(fifo_path.c_str());  // a FIFO (or anything) left by an earlier run
  if (::mkfifo(fifo_path.c_str(), kFifoMode) != 0) {
    int err = errno;
    ::close(files->cast_fd);
    return base::fail(path_error("mkfifo", fifo_path, err));
  }
  // Holding the writing side as well means a read never sees end of file
  // while tmux's copier comes and goes, and the copier never blocks opening it.
  files->fifo_fd = ::open(fifo_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (files->fifo_fd < 0) {
    int err = errno;
    ::unlink(fifo_path.c_str());
    ::close(files->cast_fd);
    return base::fail(path_error("open", fifo_path, err));
  }

  int fifo_fd = files->fifo_fd;
  Files* f = files.get();
  files_ = std::move(files);
  fifo_path_ = fifo_path;
  discarding_ = false;
  record_err_.reset();
  stopping_ = false;
  drain_ = std::thread([this, fifo_fd, f] { drain(fifo_fd, f); });

  if (auto st = pane_->arm(ctx, fifo_path); !st) {
    lock.unlock();
    (void)stop_sequence(ctx);
    return st;
  }
  started_ = true;
  return {};
}

base::Status Recorder::stop(const base::ContextPtr& ctx) {
  std::lock_guard op(op_mu_);
  {
    std::lock_guard lock(mu_);
    if (!started_) return {};
  }
  return stop_sequence(ctx);
}

base::Status Recorder::stop_sequence(const base::ContextPtr& ctx) {
  (void)pane_->disarm(ctx);
  stopping_ = true;
  if (drain_.joinable()) drain_.join();

  std::unique_ptr<Files> files;
  std::string fifo_path;
  std::optional<base::Error> record_err;
  {
    std::lock_guard lock(mu_);
    files = std::move(files_);
    fifo_path = std::move(fifo_path_);
    fifo_path_.clear();
    started_ = false;
    record_err = record_err_;
  }
  base::Status result;
  if (files) {
    ::close(files->fifo_fd);
    // What the masking still held back: the recording has ended.
    write_masked(files->redactor->flush(), files->writer.get());
    result = files->writer->close();
    ::fsync(files->cast_fd);
    ::close(files->cast_fd);
  }
  if (!fifo_path.empty()) ::unlink(fifo_path.c_str());
  if (!result) return result;
  if (record_err) return base::fail(*record_err);
  return {};
}

void Recorder::drain(int fifo_fd, Files* files) {
  using Steady = std::chrono::steady_clock;
  std::vector<char> buf(kReadSize);
  Steady::time_point last_output;
  while (true) {
    ssize_t n = ::read(fifo_fd, buf.data(), buf.size());
    if (n > 0) {
      last_output = Steady::now();
      consume(std::string_view(buf.data(), static_cast<size_t>(n)), files);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stopping_) return;
      // A quiet pane's last characters are recorded when they were shown,
      // not with the next output: the masking goes on watching them.
      int pause = kIdlePauseMs;
      if (files->redactor->holding()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(last_output + ptyx::kHeldRelease - Steady::now());
        if (left.count() <= 0) {
          write_masked(files->redactor->release_held(), files->writer.get());
          continue;
        }
        pause = std::min(pause, static_cast<int>(left.count()));
      }
      // The pause ends early when output arrives, so a busy pane is not held
      // to one pipe's worth per pause.
      pollfd p{fifo_fd, POLLIN, 0};
      ::poll(&p, 1, pause);
      continue;
    }
    return;
  }
}

void Recorder::consume(std::string_view data, Files* files) {
  write_masked(files->redactor->redact(data), files->writer.get());
}

void Recorder::write_masked(const std::string& text, Writer* writer) {
  if (text.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (discarding_) return;
  }
  auto st = writer->write(text);
  if (st) return;
  {
    std::lock_guard lock(mu_);
    discarding_ = true;
    record_err_ = st.error();
  }
  (void)pane_->disarm(base::Context::background());
}

std::unique_ptr<Recorder> new_session_recorder(const std::string& session,
                                               const tmux::Settings& settings,
                                               const std::string& folder, Options opts) {
  auto path = (std::filesystem::path(folder) / kCastFileName).string();
  return std::make_unique<Recorder>(std::make_shared<TmuxPane>(session, settings), path,
                                    std::move(opts));
}

}  // namespace ostrel::cast
