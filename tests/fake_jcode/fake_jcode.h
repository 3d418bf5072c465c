// A stand-in for the jcode engine that tests run on a thread of their own: it
// listens on a Unix socket, keeps every line the agent sends, and answers
// each frame through a handler that a test may replace (to stay silent, send
// garbage, answer errors, close the connection or emit scripted events).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tests/support/local_server.h"

namespace testsupport {

class FakeJcode {
 public:
  using Value = base::json::Value;
  // Called on the stand-in's thread for each line that parses as JSON.
  using Handler = std::function<void(FakeJcode&, const Value& frame)>;

  // Listens at `socket_path` (which must not exist yet) and serves one
  // connection at a time.
  explicit FakeJcode(std::string socket_path, Handler handler = standard);
  ~FakeJcode();  // closes everything, waits for the thread, removes the socket
  FakeJcode(const FakeJcode&) = delete;
  FakeJcode& operator=(const FakeJcode&) = delete;

  const std::string& path() const { return path_; }

  // Writes bytes as they are to the current connection (a line carries its
  // own "\n"); false when there is none or the write failed.
  bool send(std::string_view bytes);
  bool send_json(const Value& v);
  // Ends the current connection: the agent reads the end of its stream.
  void close_connection();

  // Every line received so far, without its line feed.
  std::vector<std::string> lines() const;
  // Polls until at least `n` lines came.
  bool wait_lines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // hello -> hello_ok (server "fake-jcode"); create_session -> attached with
  // the session ids "jc-1", "jc-2", ...; send_message -> echo_turn.
  static void standard(FakeJcode& fake, const Value& frame);
  // {"reply_to":<the frame's id>,"ev":ev}
  static Value reply(const Value& frame, std::string_view ev);
  // The next engine session id ("jc-N").
  std::string next_session_id();
  // One turn of the session: text deltas "echo: " and the content, then turn_done.
  void echo_turn(const std::string& session_id, const std::string& content);

 private:
  void serve(int fd);

  const std::string path_;
  const Handler handler_;

  mutable std::mutex mu_;  // guards the members below
  int conn_fd_ = -1;
  std::vector<std::string> lines_;
  int sessions_ = 0;

  std::unique_ptr<LocalServer> server_;  // last: its thread uses everything above
};

}  // namespace testsupport
