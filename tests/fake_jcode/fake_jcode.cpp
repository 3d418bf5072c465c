// The jcode engine stand-in: line reader and standard answers.
#include "tests/fake_jcode/fake_jcode.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/support.h"

namespace testsupport {

// The server is created in the body and stored in server_, the last member, because its callback
// calls serve, which uses path_, handler_ and the guarded fields; a failed listen throws, so a
// constructed FakeJcode always has a server.
FakeJcode::FakeJcode(std::string socket_path, Handler handler)
    : path_(std::move(socket_path)), handler_(std::move(handler)) {
  auto server = LocalServer::unix_socket(path_, LocalServer::Threads::kOne, [this](int fd) { serve(fd); });
  if (!server) throw std::runtime_error("fake jcode: " + server.error().message());
  server_ = std::move(*server);
}

// Stops the server before any member is destroyed, since serve runs on the server's thread and
// touches them.
FakeJcode::~FakeJcode() { server_->stop(); }

// Publishing the descriptor under the lock lets send and close_connection, called from the test's
// thread, reach this connection.
void FakeJcode::serve(int fd) {
  {
    std::lock_guard lock(mu_);
    conn_fd_ = fd;
  }
  // Holds the bytes after the last line feed; a line split across reads is completed by later
  // reads, and an unterminated tail is dropped when the peer closes.
  std::string partial;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, eol);
      partial.erase(0, eol + 1);
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
      }
      // Every line is recorded, parsed or not, but only parsed frames reach the handler, which
      // runs after the lock is released because handlers call send, which locks mu_ again.
      auto frame = base::json::parse(line, base::json::Extent::kWholeText);
      if (frame) handler_(*this, *frame);
    }
  }
  // Cleared after the loop so send returns false once this connection has ended.
  std::lock_guard lock(mu_);
  conn_fd_ = -1;
}

bool FakeJcode::send(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // Writing under the lock keeps sends from the handler and from the test from interleaving on the
  // socket.
  return conn_fd_ >= 0 && send_all(conn_fd_, bytes);
}

bool FakeJcode::send_json(const Value& v) {
  std::string line;
  base::json::write_value(line, v);
  line.push_back('\n');
  return send(line);
}

void FakeJcode::close_connection() {
  std::lock_guard lock(mu_);
  // The server closes the descriptor once the reading thread sees the end.
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
}

std::vector<std::string> FakeJcode::lines() const {
  std::lock_guard lock(mu_);
  // A copy, so callers can inspect it while the serving thread keeps appending.
  return lines_;
}

bool FakeJcode::wait_lines(size_t n, std::chrono::milliseconds timeout) const {
  return poll_until([&] { return lines().size() >= n; }, timeout);
}

std::string FakeJcode::next_session_id() {
  std::lock_guard lock(mu_);
  // Pre-increment: the first call gives "jc-1", the second "jc-2".
  return "jc-" + std::to_string(++sessions_);
}

FakeJcode::Value FakeJcode::reply(const Value& frame, std::string_view ev) {
  Value r = Value::object();
  // A frame without an "id" gets reply_to -1.
  r["reply_to"] = frame.value("id", int64_t{-1});
  r["ev"] = ev;
  return r;
}

void FakeJcode::echo_turn(const std::string& session_id, const std::string& content) {
  // For content "hi" this sends the deltas "echo: " and "hi", then turn_done; failed sends are not
  // reported.
  for (const std::string& text : {std::string("echo: "), content}) {
    send_json(Value{{"ev", "text_delta"}, {"session_id", session_id}, {"text", text}});
  }
  send_json(Value{{"ev", "turn_done"}, {"session_id", session_id}});
}

void FakeJcode::standard(FakeJcode& fake, const Value& frame) {
  // A frame without "req" reads as "", and any request other than the three below gets no answer.
  const std::string req = frame.value("req", "");
  if (req == "hello") {
    Value r = reply(frame, "hello_ok");
    r["version"] = 1;
    r["server"] = "fake-jcode";
    r["capabilities"] = Value::array({"sessions"});
    fake.send_json(r);
  } else if (req == "create_session") {
    Value r = reply(frame, "attached");
    r["session"] = Value{{"session_id", fake.next_session_id()},
                         {"working_dir", frame.value("working_dir", "")},
                         {"title", ""},
                         {"status", "idle"}};
    fake.send_json(r);
  } else if (req == "send_message") {
    fake.echo_turn(frame.value("session_id", ""), frame.value("content", ""));
  }
}

}  // namespace testsupport
