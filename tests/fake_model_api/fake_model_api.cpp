// The model API stand-in: one request per connection, answered as a whole
// JSON document or as a stream of server-sent events.
#include "tests/fake_model_api/fake_model_api.h"

#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace testsupport {
namespace {

using Value = base::json::Value;

// Separates the headers from the body.
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
// Caps both the declared Content-Length and the bytes buffered while reading.
constexpr size_t kMaxRequest = 64 << 20;  // `claude` sends its whole conversation
// The answer to requests without tools and to main requests when no script is set.
constexpr std::string_view kSideReply = "Done.";

// Reads one request: its first line's target and its body (Content-Length
// framed). False when the peer went away or sent something else.
bool read_request(int fd, std::string& target, std::string& body) {
  // Each pass first looks for the end of the headers, then checks whether the whole body has
  // arrived, and only then reads more, so bytes already buffered are used before blocking in recv.
  std::string in;
  char buf[16384];
  size_t header_end = std::string::npos;
  size_t length = 0;
  while (true) {
    if (header_end == std::string::npos) {
      header_end = in.find(kHeaderEnd);
      if (header_end != std::string::npos) {
        std::string_view head(in.data(), header_end);
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
        // For "POST /v1/messages?beta=true HTTP/1.1" the target is "/v1/messages?beta=true", query
        // included.
        target = std::string(head.substr(sp1 + 1, sp2 - sp1 - 1));
        // Starts at the CRLF that ends the request line; each header runs from after one CRLF to
        // the next, and the last one to the end of head, which excludes the blank line.
        for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
          size_t next = head.find("\r\n", at + 2);
          std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
          constexpr std::string_view kLength = "content-length:";
          // Case-insensitive prefix match: "Content-Length: 42" gives stoul(" 42"), which skips
          // the space and yields 42.
          if (line.size() > kLength.size() &&
              ::strncasecmp(line.data(), kLength.data(), kLength.size()) == 0) {
            length = std::stoul(std::string(line.substr(kLength.size())));
          }
          at = next;
        }
        if (length > kMaxRequest) return false;
      }
    }
    // Without a Content-Length, length stays 0 and the body is empty; bytes beyond the declared
    // length are ignored.
    if (header_end != std::string::npos && in.size() >= header_end + kHeaderEnd.size() + length) {
      body = in.substr(header_end + kHeaderEnd.size(), length);
      return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || in.size() > kMaxRequest) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

bool respond(int fd, int status, std::string_view type, std::string_view body) {
  // The reason phrase is fixed text; only the status number varies, and Connection: close matches
  // one request per connection.
  return send_all(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                                  "Connection: close\r\n\r\n{}",
                                  status, type, body.size(), body));
}

bool event(int fd, const Value& data) {
  // The event name is taken from the payload's "type", which must be a string.
  return send_all(fd, fmt::format("event: {}\ndata: {}\n\n", data["type"].get<std::string>(), data.dump()));
}

Value usage(int output_tokens) {
  return {{"input_tokens", 1}, {"output_tokens", output_tokens}};
}

}  // namespace

ModelReply ModelReply::say(std::string text) {
  ModelReply r;
  r.text = std::move(text);
  return r;
}

ModelReply ModelReply::bash(std::string command) {
  ModelReply r;
  r.kind = Kind::kToolUse;
  r.tool_name = "Bash";
  r.input = Value{{"command", std::move(command)}, {"description", "Run a command"}};
  return r;
}

ModelReply ModelReply::error(int status, std::string type, std::string message) {
  ModelReply r;
  r.kind = Kind::kError;
  r.status = status;
  r.error_type = std::move(type);
  r.text = std::move(message);
  return r;
}

// Callable only on a temporary, as in ModelReply::say("x").hold().
ModelReply ModelReply::hold() && {
  held = true;
  return std::move(*this);
}

FakeModelApi::FakeModelApi() {
  // Port 0 lets the system pick a free port; if listening fails server_ stays empty and base_url
  // returns "".
  auto server = LocalServer::tcp(0, LocalServer::Threads::kPerConnection, [this](int fd) { serve(fd); });
  if (server) server_ = std::move(*server);
}

FakeModelApi::~FakeModelApi() {
  {
    std::lock_guard lock(mu_);
    // Setting stopping_ and notifying before stop lets streams blocked in wait_released return so
    // their threads can finish.
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
}

std::string FakeModelApi::base_url() const {
  return server_ ? "http://" + server_->address() : std::string();
}

void FakeModelApi::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<FakeModelApi::Request> FakeModelApi::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeModelApi::asked(const std::string& text) const {
  std::lock_guard lock(mu_);
  for (const Request& r : requests_) {
    // Requests that carry a tool result never count, even when their text matches.
    if (!r.tool_result && r.last_text == text) return true;
  }
  return false;
}

void FakeModelApi::release() {
  {
    std::lock_guard lock(mu_);
    // released_ is never reset, so after one release every later held reply streams through
    // without waiting.
    released_ = true;
  }
  cv_.notify_all();
}

int FakeModelApi::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void FakeModelApi::wait_released() {
  std::unique_lock lock(mu_);
  // held_ counts the streams waiting right now, which tests read through held() to know a stream
  // reached its hold point.
  held_++;
  cv_.wait(lock, [&] { return released_ || stopping_; });
  held_--;
}

ModelReply FakeModelApi::answer(const Request& r) {
  Script script;
  {
    std::lock_guard lock(mu_);
    // The request is recorded before the script runs, and the script is copied and called outside
    // the lock so it may call requests() or asked() without deadlocking.
    requests_.push_back(r);
    script = script_;
  }
  if (script) return script(r);
  return ModelReply::say(std::string(kSideReply));
}

void FakeModelApi::serve(int fd) {
  std::string target, body;
  if (!read_request(fd, target, body)) return;
  if (!target.starts_with("/v1/messages")) {
    respond(fd, 404, "application/json",
            R"({"type":"error","error":{"type":"not_found_error","message":"not found"}})");
    return;
  }
  // An unparsable body becomes a null value, so every is_object check below fails and the request
  // is answered as a side request.
  Value json = base::json::parse(body, base::json::Extent::kWholeText).value_or(Value());
  // Token counting is answered at once and is not recorded.
  if (target.starts_with("/v1/messages/count_tokens")) {
    respond(fd, 200, "application/json", R"({"input_tokens":1})");
    return;
  }
  Request req;
  req.target = target;
  // Only requests with a non-empty tools array are main ones, recorded and passed to the script.
  req.main = json.is_object() && json.contains("tools") && json["tools"].is_array() && !json["tools"].empty();
  // The last user message (`claude` may put a message of its own after it).
  const Value* last = nullptr;
  if (json.is_object() && json["messages"].is_array()) {
    for (const Value& m : json["messages"]) {
      // The last message with role "user" wins.
      if (m.is_object() && m.value("role", "") == "user") last = &m;
    }
  }
  if (last) {
    const Value& content = (*last)["content"];
    if (content.is_string()) {
      req.last_text = content.get<std::string>();
    } else if (content.is_array()) {
      // A later text block overwrites an earlier one: for [tool_result, text "go"] tool_result is
      // true and last_text is "go".
      for (const Value& block : content) {
        if (!block.is_object()) continue;
        if (block.value("type", "") == "tool_result") req.tool_result = true;
        if (block.value("type", "") == "text") req.last_text = block.value("text", "");
      }
    }
  }
  std::string model = json.is_object() ? json.value("model", "") : "";
  req.body = std::move(json);
  bool streamed = req.body.is_object() && req.body.value("stream", false);
  ModelReply reply = req.main ? answer(req) : ModelReply::say(std::string(kSideReply));
  // Errors are sent as one JSON document even when streaming was requested.
  if (reply.kind == ModelReply::Kind::kError) {
    Value err{{"type", "error"}, {"error", {{"type", reply.error_type}, {"message", reply.text}}}};
    respond(fd, reply.status, "application/json", err.dump());
    return;
  }
  if (!streamed) {
    Value msg{{"id", "msg_whole"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
              {"content", Value::array({{{"type", "text"}, {"text", reply.text}}})},
              {"stop_reason", "end_turn"}, {"stop_sequence", nullptr}, {"usage", usage(1)}};
    respond(fd, 200, "application/json", msg.dump());
    return;
  }
  stream(fd, reply, model);
}

bool FakeModelApi::stream(int fd, const ModelReply& reply, const std::string& model) {
  int id;
  {
    std::lock_guard lock(mu_);
    // Taken under the lock, so concurrent streams get distinct ids such as msg_3 and toolu_3.
    id = ++next_id_;
  }
  if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                    "Connection: close\r\n\r\n")) {
    return false;
  }
  const bool tool = reply.kind == ModelReply::Kind::kToolUse;
  Value start{{"type", "message_start"},
              {"message", {{"id", fmt::format("msg_{}", id)}, {"type", "message"}, {"role", "assistant"},
                           {"model", model}, {"content", Value::array()}, {"stop_reason", nullptr},
                           {"stop_sequence", nullptr}, {"usage", usage(1)}}}};
  // A tool_use block opens with an empty input; the whole input then arrives as one
  // input_json_delta holding its dumped JSON.
  Value block = tool ? Value{{"type", "tool_use"}, {"id", fmt::format("toolu_{}", id)},
                             {"name", reply.tool_name}, {"input", Value::object()}}
                     : Value{{"type", "text"}, {"text", ""}};
  Value delta = tool ? Value{{"type", "input_json_delta"}, {"partial_json", reply.input.dump()}}
                     : Value{{"type", "text_delta"}, {"text", reply.text}};
  if (!event(fd, start) ||
      !event(fd, {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}})) {
    return false;
  }
  // The hold falls after the block has opened and before any content, so the client has started
  // the message but received no text or input.
  if (reply.held) wait_released();
  // The && chain stops at the first failed write and reports it.
  return event(fd, {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}}) &&
         event(fd, {{"type", "content_block_stop"}, {"index", 0}}) &&
         event(fd, {{"type", "message_delta"},
                    {"delta", {{"stop_reason", tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                    {"usage", usage(5)}}) &&
         event(fd, {{"type", "message_stop"}});
}

}  // namespace testsupport
