// Wakes a sleeping watcher as soon as its transcript changes, so that a new
// record does not wait for the next poll. The polls stay what they are: a
// change this misses (a folder that cannot be watched, a file reached by a
// symbolic link, the system's watch limit) is still found by them.
//
// All FileWakes of the process share one inotify descriptor and one thread
// that reads it; both exist while some FileWake follows a path, and the
// thread is joined when the last one goes. A file is watched through its
// folder, filtered by its name, so a transcript that does not exist yet is
// seen when it appears, and one replaced by a rename is still followed.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ostrel::conversation {

class FileWake {
 public:
  FileWake();
  // Stops following. Once it returns no listener of this object runs.
  ~FileWake();
  FileWake(const FileWake&) = delete;
  FileWake& operator=(const FileWake&) = delete;

  // Follows the file at `path` from now on (the empty text changes nothing).
  // Cheap when the path is the one already followed; a watch that could not
  // be set, or that the system dropped, is tried again. Since a change made
  // before the watch was set would be lost, a new watch counts as a change.
  void follow(const std::string& path);

  // Sets the function to call, on the reading thread, at every change of the
  // file until disarm(). False, with nothing set, when the file changed while
  // no function was set (the change is then taken). `on_change` must be
  // quick and must not call back into this object.
  bool arm(std::function<void()> on_change);
  // Clears the function; once this returns it is not running and never runs.
  void disarm();

  struct Follower;

 private:
  std::unique_ptr<Follower> follower_;
};

}  // namespace ostrel::conversation
