// HTTP(S) requests of the updater: the manifest into memory, the package
// into a file. TLS peers are always verified; only http and https are
// followed, redirects included.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace ostrel::updater {

// Without these a server that accepts and then stalls would hold the one
// update permit for good.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{30000};
  long low_speed_bytes = 1024;                     // per second, averaged over...
  std::chrono::seconds low_speed_time{60};         // ...this long, or the transfer aborts
  std::stop_token stop;                            // aborts a running transfer
};

// The most a transfer may bring: past it the transfer aborts with "the WHAT
// is larger than SIZE", and nothing more is kept or written.
struct SizeLimit {
  uint64_t bytes;
  std::string what;  // "manifest", "package"
};

// "1 MiB", "512 MiB", or "N bytes" when not a whole number of MiB.
std::string size_text(uint64_t bytes);

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GET `url` with "Accept: `accept`"; any status is an answer.
base::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept,
                                  const HttpLimits& limits, const SizeLimit& max);

// GET `url` into the file `to` (created or truncated); a status outside 2xx
// is an error.
base::Status http_download(const std::string& url, const std::string& accept,
                           const std::filesystem::path& to, const HttpLimits& limits, const SizeLimit& max);

}  // namespace ostrel::updater
