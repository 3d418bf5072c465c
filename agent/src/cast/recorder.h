// Records what a terminal pane prints into an asciicast version 2 file.
//
// tmux copies the pane's output into a FIFO beside the cast file (the cast
// path + ".pipe"); a drain thread reads the FIFO without blocking and hands
// the bytes to the cast Writer, masked first as the terminal stream masks
// them. The cast file (0600, in folders made 0700) holds the session's
// output, so it is kept private. A failed write to the cast file stops the
// recording's output for good (tmux is disarmed, later output dropped) and is
// answered by stop().
//
// The recorder owns the cast file, the FIFO and the writer from a successful
// start() until stop(). start() and stop() may be called from any thread;
// they are serialised.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "cast/pane.h"
#include "cast/writer.h"

namespace ostrel::cast {

inline constexpr std::string_view kCastFileName = "session.cast";
inline constexpr std::string_view kFifoSuffix = ".pipe";

class Recorder {
 public:
  // Not started. The header size is the pane's at start(), else opts', else 80x24.
  Recorder(std::shared_ptr<Pane> pane, std::string cast_path, Options opts);
  // Stops a recording that still runs.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts recording; answers no error and does nothing when already running.
  // A failure leaves no drain thread and no FIFO behind, and the recorder not
  // started.
  base::Status start(const base::ContextPtr& ctx);
  // Ends the recording: output already in the FIFO still reaches the file,
  // which is flushed, synced and closed; the FIFO is removed. Answers the
  // cast file's first write failure, if any. Nothing happens, and no error is
  // answered, when not running.
  base::Status stop(const base::ContextPtr& ctx);

  const std::string& cast_path() const { return cast_path_; }

 private:
  struct Files;  // cast file, its sink and writer, the FIFO

  void drain(int fifo_fd, Files* files);
  // Masks output and writes it to the cast file; drain thread, or the stop
  // sequence once the drain thread has ended.
  void consume(std::string_view data, Files* files);
  void write_masked(const std::string& text, Writer* writer);
  base::Status stop_sequence(const base::ContextPtr& ctx);

  std::shared_ptr<Pane> pane_;
  std::string cast_path_;
  Options opts_;

  // Serialises start() and stop(); never taken by the drain thread.
  std::mutex op_mu_;
  std::thread drain_;
  std::atomic<bool> stopping_{false};

  // Guards the fields below; never held while waiting for the drain thread
  // or while writing the cast file.
  std::mutex mu_;
  bool started_ = false;
  std::string fifo_path_;
  std::unique_ptr<Files> files_;
  bool discarding_ = false;
  std::optional<base::Error> record_err_;
};

// A recorder of the tmux session `session` on the server `settings` name,
// into FOLDER/session.cast.
std::unique_ptr<Recorder> new_session_recorder(const std::string& session,
                                               const tmux::Settings& settings,
                                               const std::string& folder, Options opts);

}  // namespace ostrel::cast
