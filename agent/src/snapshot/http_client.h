// The one HTTP client of archive uploads and restore downloads (libcurl).
// Bodies are streamed between the network and files in small chunks, so a
// transfer's memory does not grow with the file. A transfer ends as soon as
// its context does. Only http and https are spoken, for the first request
// and for every redirect; the proxy comes from the environment as usual, but
// loopback addresses are always reached directly. libcurl is loaded by the
// first transfer; where it cannot be, every transfer fails with
// "load libcurl: <reason>" and nothing is sent.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::snapshot {

// A download whose speed stays below `bytes_per_second` for `period` ends
// with an error, so a storage that stops sending cannot hold a restore (and
// the git runs and locks behind it) for ever.
struct StallLimit {
  long bytes_per_second = 1024;
  std::chrono::seconds period{60};
};

class HttpClient {
 public:
  explicit HttpClient(StallLimit stall = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process-wide client shared by every archive and restore.
  static HttpClient& shared();

  // PUT of the file's bytes with exactly "Content-Type: application/octet-
  // stream" and its "Content-Length" (no other header of ours). A 307 or 308
  // answer re-sends the body to its Location; any other status outside 2xx,
  // redirects included, fails with "unexpected status N: " and at most the
  // first 512 bytes of the answer.
  base::Status put_file(const base::ContextPtr& ctx, const std::string& url,
                        const std::string& path);

  // GET without headers of ours, redirects followed, ended by a stall. A 2xx answer is copied
  // into `path` (parents made with 0755, the file created 0666 or truncated);
  // any other status fails as put_file does and leaves `path` alone.
  base::Status download(const base::ContextPtr& ctx, const std::string& url,
                        const std::string& path);

 private:
  const StallLimit stall_;
};

// Refuses, before anything is sent, a URL that does not begin with "http://"
// or "https://" (in any case) -- libcurl would guess a scheme for
// "127.0.0.1:8080/x" -- or that holds a control character: "parse URL: ..."
base::Status check_url(const std::string& url);

// The URL as it may be shown in an error: without user information, query
// and fragment, which can carry credentials of signed storage URLs.
std::string display_url(const std::string& url);

}  // namespace ostrel::snapshot
