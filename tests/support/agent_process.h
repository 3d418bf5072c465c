// The real agent binary as tests run it, and a small blocking HTTP/1.1 client
// (one request per connection) for talking to it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace testsupport {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends one request to host:port ("127.0.0.1:1234") with "Connection: close"
// and reads the whole answer (chunked bodies decoded). nullopt on a network
// failure or when `timeout` passes.
std::optional<HttpResponse> http_request(
    const std::string& addr, const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& body = "", std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Starts the agent with exactly `env` and reads its address line.
class AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> env);
  ~AgentProcess();  // kills (SIGKILL) and reaps the agent

  // The address from "OSTREL_AGENT_ADDR=...", or "" when the agent ended or
  // wrote nothing within 10 s.
  const std::string& addr() const { return addr_; }
  // Everything read from standard output so far (the address line included).
  const std::string& stdout_text() const { return out_; }
  // Waits for the agent to end (at most `timeout`); its exit status text
  // ("exit status 1"), "" for status 0, nullopt if it is still running.
  std::optional<std::string> wait(std::chrono::milliseconds timeout);
  // Reads whatever the agent wrote to standard error so far.
  std::string stderr_text();
  pid_t pid() const { return child_.pid(); }

 private:
  base::Child child_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string addr_;
  std::string out_;
  std::string err_;
};

}  // namespace testsupport
