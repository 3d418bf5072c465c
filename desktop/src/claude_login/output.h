// The output of one sign-in tool: the text its reader thread collects, the
// wake-ups it sends per chunk, and the wait for a match in that text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::claude_login {

// Grows only (the reader appends, nothing removes); shared by the session,
// its reader thread and a running poll, and lives until all let go.
struct SharedOutput {
  std::mutex mu;
  std::string text;  // guarded by mu
};
using OutputPtr = std::shared_ptr<SharedOutput>;

// An unbounded channel of empty items from the reader thread (the only
// sender) to the session (the only receiver). Items nobody waited for stay
// queued and each causes one extra pass of a later wait.
class Wake {
 public:
  enum class Got { kItem, kTimeout, kClosed };

  // False once the receiver has been dropped; the reader ignores that.
  bool send();
  // Called by the reader when it ends: a waiting receiver sees kClosed once
  // the queued items are taken.
  void close_sender();
  // Called when the session ends: later sends fail.
  void drop_receiver();
  Got receive_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t items_ = 0;              // guarded by mu_
  bool sender_closed_ = false;    // guarded by mu_
  bool receiver_dropped_ = false; // guarded by mu_
};
using WakePtr = std::shared_ptr<Wake>;

// The reader thread's body: reads up to 4096 bytes at a time from `fd` until
// end of file or an error, appends each chunk decoded on its own, and sends
// one item per chunk. Closes `fd` and the sending end when it returns.
void read_output(int fd, OutputPtr output, WakePtr wake);

using Finder = std::function<std::optional<std::string>(std::string_view)>;

// Waits until `find` matches the cleaned output, `limit` runs out, or the
// reader has ended (then looks once more). Each wait on `wake` lasts at most
// `slice`, so a quiet tool is still checked against the deadline.
std::optional<std::string> await_match(const OutputPtr& output, Wake& wake,
                                       std::chrono::milliseconds limit,
                                       std::chrono::milliseconds slice, const Finder& find);

}  // namespace ostrel::claude_login
