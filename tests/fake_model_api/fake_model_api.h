// A stand-in for the model API that the real `claude` talks to (through
// ANTHROPIC_BASE_URL), served on 127.0.0.1 from threads of the test: it reads
// each request to "/v1/messages", asks the test's script what to answer and
// streams the answer as server-sent events in the messages streaming format
// (a text, a tool call, or an error status). A reply may be held open until
// the test releases it, so that "claude is busy" lasts exactly as long as a
// test needs, with no timing involved.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/local_server.h"

namespace testsupport {

struct ModelReply {
  enum class Kind { kText, kToolUse, kError };
  Kind kind = Kind::kText;
  std::string text;         // kText: the reply; kError: the error's message
  std::string tool_name;    // kToolUse
  base::json::Value input;  // kToolUse: the tool's input object
  int status = 0;           // kError: the HTTP status
  std::string error_type;   // kError: "api_error", "overloaded_error", ...
  // The stream stops after its first part until FakeModelApi::release().
  bool held = false;

  static ModelReply say(std::string text);
  // A call of the Bash tool running `command`.
  static ModelReply bash(std::string command);
  static ModelReply error(int status, std::string type, std::string message);
  ModelReply hold() &&;
};

class FakeModelApi {
 public:
  struct Request {
    std::string target;      // e.g. "/v1/messages?beta=true"
    base::json::Value body;  // the request's JSON (null when it was none)
    // Whether the request offers tools: the main conversation does, the side
    // requests `claude` makes on its own (titles, summaries) do not.
    bool main = false;
    // Of the last user message: the text of its last text block, and
    // whether it carries a tool's result (then the model is to go on with
    // the turn; a message typed meanwhile rides along as a text).
    std::string last_text;
    bool tool_result = false;
  };
  // Called on a server thread for each main request; side requests get a
  // short text without asking.
  using Script = std::function<ModelReply(const Request&)>;

  // Listens on 127.0.0.1 at a free port. By default every request gets the
  // text "Done.".
  FakeModelApi();
  ~FakeModelApi();  // releases held replies, stops the server
  FakeModelApi(const FakeModelApi&) = delete;
  FakeModelApi& operator=(const FakeModelApi&) = delete;

  // "http://127.0.0.1:PORT", the value for ANTHROPIC_BASE_URL.
  std::string base_url() const;
  void set_script(Script script);

  // Every main request so far, in order of arrival.
  std::vector<Request> requests() const;
  // Whether a main request whose last block is the text `text` came.
  bool asked(const std::string& text) const;
  // Lets every held reply finish, and every later one run straight through.
  void release();
  // How many replies are held now.
  int held() const;

 private:
  void serve(int fd);
  ModelReply answer(const Request& r);
  bool stream(int fd, const ModelReply& reply, const std::string& model);
  void wait_released();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Script script_;                  // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
  bool released_ = false;          // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
  int held_ = 0;                   // guarded by mu_
  int next_id_ = 0;                // guarded by mu_
  std::unique_ptr<LocalServer> server_;
};

}  // namespace testsupport
