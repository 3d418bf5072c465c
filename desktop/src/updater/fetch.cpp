// libcurl behind the updater's two requests.
#include "updater/fetch.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace ostrel::updater {
namespace {

// State of one transfer, shared by the write and progress callbacks; exactly one of `body` and
// `file` is set, and `received` never exceeds `max->bytes`.
struct Transfer {
  const HttpLimits* limits;
  const SizeLimit* max;
  std::string* body = nullptr;
  FILE* file = nullptr;
  uint64_t received = 0;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Written as a subtraction so nothing overflows, since `received` stays at or below the limit.
  // With a 100-byte limit, 90 received and a 20-byte chunk, 20 > 10 and the transfer stops.
  if (len > t->max->bytes - t->received) {
    // The flag lets perform() report the size limit rather than libcurl's generic write error.
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->received += len;
  if (t->body != nullptr) {
    t->body->append(data, len);
    return len;
  }
  // A short fwrite returns less than `len`, which libcurl also treats as a failed write.
  return std::fwrite(data, 1, len, t->file);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Polled by libcurl during the transfer; a nonzero return aborts it, so a stop request ends even
  // a stalled transfer.
  return t->limits->stop.stop_requested() ? 1 : 0;
}

// Runs one GET; the status, or the client's error text.
base::Result<long> perform(const std::string& url, const std::string& accept, Transfer& t) {
  static std::once_flag once;
  // libcurl's global setup runs once per process, on whichever thread gets here first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::fail("http client could not start");
  std::string accept_header = "Accept: " + accept;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);
  char err[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // Keeps libcurl from using signals for its timeouts, as needed when transfers run on worker
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.limits->connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, t.limits->low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t.limits->low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Without this the progress callback is never called and a stop request would go unseen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Refused before the body when the server says its size.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max->bytes));
  CURLcode rc = curl_easy_perform(c);
  // Both ways past the limit give one message: the callback's flag mid-body, or
  // CURLE_FILESIZE_EXCEEDED from the announced size.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::fail(fmt::format("the {} is larger than {}", t.max->what, size_text(t.max->bytes)));
  }
  if (rc != CURLE_OK) return base::fail(err[0] != '\0' ? err : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

std::string size_text(uint64_t bytes) {
  constexpr uint64_t kMiB = 1 << 20;
  // 1048576 gives "1 MiB"; 100002 gives "100002 bytes"; 0 gives "0 bytes" through the first check.
  if (bytes > 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

base::Result<HttpAnswer> http_get(const std::string& url, const std::string& accept,
                                  const HttpLimits& limits, const SizeLimit& max) {
  HttpAnswer a;
  // The body pointer sends every chunk into memory; whatever the status, it becomes the answer.
  Transfer t{&limits, &max, &a.body, nullptr};
  auto status = perform(url, accept, t);
  if (!status) return base::fail(status.error());
  a.status = *status;
  return a;
}

base::Status http_download(const std::string& url, const std::string& accept,
                           const std::filesystem::path& to, const HttpLimits& limits, const SizeLimit& max) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(to.c_str(), "wbe"), std::fclose);
  if (!file) return base::fail("create " + to.string());
  Transfer t{&limits, &max, nullptr, file.get()};
  auto status = perform(url, accept, t);
  if (!status) return base::fail(status.error());
  // A 404 fails as "status 404"; the body already written stays in the file.
  if (*status < 200 || *status > 299) return base::fail(fmt::format("status {}", *status));
  // Flushed here so a write error held in stdio's buffer is reported rather than lost at close.
  if (std::fflush(file.get()) != 0) return base::fail("write " + to.string());
  return {};
}

}  // namespace ostrel::updater
