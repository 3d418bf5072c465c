// The libcurl transfers of uploads and downloads, cancelled with their context.
#include "snapshot/http_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "snapshot/curl_library.h"

namespace ostrel::snapshot {

namespace {

// Once this many bytes of a non-2xx body are kept, Sink::write stops the transfer; outcome()
// accepts the resulting CURLE_WRITE_ERROR because Sink::cut is set.
constexpr size_t kErrorBodyLimit = 512;
constexpr int kMaxRedirects = 10;
// Used for both the receive and the upload buffer, so a transfer holds chunks of at most 256 KiB
// rather than the whole file.
constexpr long kBufferSize = 256 * 1024;
// Upper bound on each multi_poll wait, so the loop in perform() checks ctx->done() again within a
// second even if no wake-up arrives.
constexpr long kPollMs = 1000;  // a wake-up ends the wait at once on cancellation
constexpr char kProtocols[] = "http,https";
// Appended to every no-proxy list, so loopback is reached directly whatever the proxy variables
// say.
constexpr char kLoopback[] = "localhost,127.0.0.0/8,::1";
constexpr char kContentType[] = "Content-Type: application/octet-stream";
// An empty value stops libcurl from sending a header of its own.
constexpr char kNoExpect[] = "Expect:";
// Sent on both uploads and downloads, which leaves a GET with only the Host header.
constexpr char kNoAccept[] = "Accept:";
// Both modes are reduced by the process umask, as for any mkdir or open.
constexpr unsigned kFolderMode = 0755;
constexpr unsigned kFileMode = 0666;

// Hosts never reached through a proxy: loopback always, plus the environment's list.
std::string no_proxy_list() {
  // The lower-case name wins; an unset or empty variable in both spellings leaves only loopback.
  auto env = base::env_nonempty("no_proxy");
  if (!env) env = base::env_nonempty("NO_PROXY");
  if (!env) return kLoopback;
  if (*env == "*") return *env;
  return *env + "," + kLoopback;
}

// Counts bytes below 0x20 and DEL as control characters. The cast keeps UTF-8 bytes at or above
// 0x80 from turning negative and matching. A URL holding "\r\n" or an embedded NUL is therefore
// refused.
bool has_control_char(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// These deleters call the cleanup pointers from the loaded table, because libcurl is not linked in
// and ::curl_easy_cleanup cannot be named directly.
struct EasyFree {
  decltype(CurlLibrary::easy_cleanup) cleanup;
  void operator()(CURL* e) const { cleanup(e); }
};
struct ListFree {
  decltype(CurlLibrary::slist_free_all) free_all;
  void operator()(curl_slist* l) const { free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Appends the lines in the given order. The returned list must outlive every easy handle that is
// given it as CURLOPT_HTTPHEADER.
HeaderList header_list(const CurlLibrary& curl, std::initializer_list<const char*> lines) {
  curl_slist* list = nullptr;
  for (const char* l : lines) list = curl.slist_append(list, l);
  return HeaderList(list, ListFree{curl.slist_free_all});
}

// Inclusive range; the unread marker -1 and a missing status 0 both count as failure.
bool success(long status) { return status >= 200 && status <= 299; }

// Where an answer's body goes: into the target file for a 2xx download,
// nowhere for a 2xx upload, and the first bytes kept for an error otherwise.
struct Sink {
  // Filled in by new_easy(), which wires this sink to its handle.
  const CurlLibrary* curl = nullptr;
  CURL* easy = nullptr;
  const std::string* target = nullptr;  // downloads only
  int fd = -1;
  // -1 until the first body chunk arrives; by then the response headers are in, so the code is
  // read once and kept.
  long status = -1;  // read at the first body bytes
  std::string head;  // the first bytes of a failed answer
  // Tells outcome() that the write error ending the transfer was deliberate, not a transport
  // failure.
  bool cut = false;  // stopped after kErrorBodyLimit bytes on purpose
  // When set, outcome() reports this before any libcurl code.
  std::optional<base::Error> file_error;

  // The fd is still open here only if the download failed after the file was opened; download()
  // takes it out before its own close, so it is never closed twice.
  ~Sink() {
    if (fd >= 0) ::close(fd);
  }

  // Called lazily at the first 2xx chunk, or by download() for an empty body, so a failed answer
  // never creates or truncates the target. Missing parents are made first; O_TRUNC replaces an
  // existing file's content.
  base::Status open_target() {
    std::string parent = std::filesystem::path(*target).parent_path().string();
    if (!parent.empty()) {
      if (auto made = base::mkdir_all(parent, kFolderMode); !made) return made;
    }
    fd = ::open(target->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) return std::unexpected(base::path_error("open", *target, errno));
    return {};
  }

  // libcurl write callback for size*n bytes. Returning anything other than that count, including
  // CURL_WRITEFUNC_ERROR, aborts the transfer with CURLE_WRITE_ERROR.
  static size_t write(char* data, size_t size, size_t n, void* p) {
    auto* s = static_cast<Sink*>(p);
    size_t len = size * n;
    if (s->status < 0) s->curl->easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &s->status);
    if (success(s->status)) {
      // A 2xx upload answer has no use, so it is reported consumed and dropped.
      if (!s->target) return len;
      if (s->fd < 0) {
        if (auto st = s->open_target(); !st) {
          s->file_error = st.error();
          return CURL_WRITEFUNC_ERROR;
        }
      }
      // Loops because write() may take fewer bytes than asked; EINTR retries the same range.
      for (size_t done = 0; done < len;) {
        ssize_t w = ::write(s->fd, data + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          s->file_error = base::path_error("write", *s->target, errno);
          return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<size_t>(w);
      }
      return len;
    }
    // head stays below the limit on entry, since reaching it returns an error and ends the
    // transfer, so the subtraction never wraps. For example, with 500 bytes kept and a 2000-byte
    // chunk, 12 are taken, head reaches 512, and the transfer stops.
    size_t take = std::min(len, kErrorBodyLimit - s->head.size());
    s->head.append(data, take);
    if (s->head.size() >= kErrorBodyLimit) {
      s->cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
};

// The request body of an upload, read from the file at an offset so that
// libcurl can rewind it.
struct Source {
  // Every pread names its own offset, so the descriptor's shared position is never used and each
  // redirect hop can start again at 0.
  int fd = -1;
  curl_off_t offset = 0;

  // libcurl read callback. A short or zero count at end of file ends the body; a read error aborts
  // the transfer.
  static size_t read(char* buf, size_t size, size_t n, void* p) {
    auto* s = static_cast<Source*>(p);
    while (true) {
      ssize_t r = ::pread(s->fd, buf, size * n, s->offset);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return CURL_READFUNC_ABORT;
      s->offset += r;
      return static_cast<size_t>(r);
    }
  }
  // Lets libcurl rewind the body when it needs to send it again, by setting where the next read
  // starts. Only absolute positions are supported.
  static int seek(void* p, curl_off_t offset, int origin) {
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    static_cast<Source*>(p)->offset = offset;
    return CURL_SEEKFUNC_OK;
  }
};

// Lets a context's end interrupt a wait inside libcurl. The callback may run
// on another thread while the transfer is being torn down, hence the lock.
struct Waker {
  // Guards multi against the callback using it while perform() is tearing down.
  std::mutex mu;
  // Nulled by perform() before multi_cleanup, so a late wake-up never touches a freed handle.
  CURLM* multi = nullptr;
};

// Runs one transfer to its end, or until ctx ends (then the context's error).
base::Result<CURLcode> perform(const CurlLibrary& curl, const base::ContextPtr& ctx, CURL* easy) {
  // One multi handle per transfer: it carries no other easy handle, and it serves only for polling
  // and waking on cancellation.
  CURLM* multi = curl.multi_init();
  if (!multi) return base::fail("curl: cannot make a transfer");
  curl.multi_add_handle(multi, easy);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  // The lambda holds a shared_ptr to the waker, which keeps it alive even if the callback runs
  // after perform() has returned.
  uint64_t callback = ctx->on_done([waker, wakeup = curl.multi_wakeup] {
    std::lock_guard lock(waker->mu);
    if (waker->multi) wakeup(waker->multi);
  });
  std::optional<CURLcode> result;
  std::optional<base::Error> failure;
  // Checked before each round; when ctx ends, the loop exits with neither result nor failure set,
  // and the code below turns that into the context's error.
  while (!ctx->done()) {
    int running = 0;
    CURLMcode mc = curl.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = base::Error(curl.multi_strerror(mc));
      break;
    }
    int left = 0;
    // Drains every queued message. The CURLMSG_DONE message carries the easy handle's final
    // CURLcode.
    while (CURLMsg* m = curl.multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) result = m->data.result;
    }
    if (result) break;
    if (running == 0) {
      failure = base::Error("curl: transfer ended without a result");
      break;
    }
    // Waits for socket activity, for kPollMs, or for multi_wakeup from the context callback,
    // whichever comes first.
    curl.multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  // Order matters here: the callback is deregistered first, then multi is cleared under the lock.
  // A callback already running either finishes its wake-up before the clear or sees null. Only
  // after that is the handle freed.
  ctx->remove_callback(callback);
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl.multi_remove_handle(multi, easy);
  curl.multi_cleanup(multi);
  if (failure) return std::unexpected(*failure);
  // No result and no failure happens only when ctx ended first; test
  // EndingTheContextStopsATransferMidway expects canceled_error here.
  if (!result) {
    auto why = ctx->err();
    return std::unexpected(why ? *why : base::canceled_error());
  }
  return *result;
}

// Applies the options shared by uploads and downloads. errbuf and sink are declared by callers
// before the returned handle, so they are destroyed after it and outlive every libcurl write to
// them.
Easy new_easy(const CurlLibrary& curl, const std::string& url, const std::string& no_proxy,
              char* errbuf, Sink& sink, curl_slist* headers) {
  Easy e(curl.easy_init(), EasyFree{curl.easy_cleanup});
  if (!e) return e;
  CURL* h = e.get();
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  // Keeps libcurl from using signals, which a multithreaded process cannot share with it.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  sink.curl = &curl;
  sink.easy = h;
  // Cleared so that curl_error() can tell whether libcurl wrote a message for this transfer.
  errbuf[0] = '\0';
  return e;
}

// The transport failure as it is answered: `Put "URL": cause`.
base::Error transport_error(std::string_view method, const std::string& url, const base::Error& cause) {
  return base::wrapf(cause, "{} {}: {}", method, base::quote(display_url(url)), cause.message());
}

base::Error curl_error(const CurlLibrary& curl, CURLcode code, const char* errbuf) {
  // Prefers libcurl's detailed message and falls back to the generic text for the code.
  return base::Error(errbuf[0] ? errbuf : curl.easy_strerror(code));
}

// What a finished transfer amounts to: its status, or why there is none.
base::Result<long> outcome(const CurlLibrary& curl, std::string_view method, const std::string& url,
                           CURL* easy, const base::Result<CURLcode>& code, const Sink& sink,
                           const char* errbuf) {
  // Checked in this order: cancellation or multi failure, then a file error, then a libcurl error.
  // The deliberate cut after 512 error bytes is let through so that the caller can report the
  // status together with the kept head.
  if (!code) return std::unexpected(transport_error(method, url, code.error()));
  if (sink.file_error) return std::unexpected(*sink.file_error);
  if (*code != CURLE_OK && !(*code == CURLE_WRITE_ERROR && sink.cut)) {
    return std::unexpected(transport_error(method, url, curl_error(curl, *code, errbuf)));
  }
  long status = 0;
  // Stays 0 if no response was received.
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

base::Error status_error(long status, const std::string& head) {
  return base::errorf("unexpected status {}: {}", status, head);
}

}  // namespace

// Control characters are checked first, so such a URL gets that message whatever its scheme.
// substr on a short or empty URL yields a shorter prefix, which does not match, so "" is refused.
base::Status check_url(const std::string& url) {
  if (has_control_char(url)) return base::fail("parse URL: invalid control character in URL");
  auto starts = [&](std::string_view scheme) {
    return base::equal_fold_ascii(std::string_view(url).substr(0, scheme.size()), scheme);
  };
  if (!starts("http://") && !starts("https://")) {
    return base::fail(base::errorf("parse URL: unsupported scheme: {}", base::quote(display_url(url))));
  }
  return {};
}

std::string display_url(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("?#", start);
  std::string out = url.substr(0, end);
  size_t authority_end = out.find('/', start);
  size_t at = out.rfind('@', authority_end == std::string::npos ? out.size() : authority_end);
  if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  return out;
}

HttpClient::HttpClient(StallLimit stall) : stall_(stall) {}

HttpClient::~HttpClient() = default;

// Built on the first call with the default StallLimit; a function-local static, so concurrent
// first calls are serialised.
HttpClient& HttpClient::shared() {
  static HttpClient client;
  return client;
}

base::Status HttpClient::put_file(const base::ContextPtr& ctx, const std::string& url,
                                  const std::string& path) {
  constexpr std::string_view kMethod = "Put";
  if (auto st = check_url(url); !st) return st;
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& curl = **loaded;
  // Opened once and read by every redirect hop through its own Source starting at offset 0.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::path_error("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // The size is taken once and sent as Content-Length on every hop.
  if (::fstat(fd, &st) != 0) return std::unexpected(base::path_error("stat", path, errno));

  std::string target = url;
  // Built once and shared by every hop; both must outlive the easy handles made below.
  const std::string no_proxy = no_proxy_list();
  HeaderList headers = header_list(curl, {kContentType, kNoExpect, kNoAccept});
  // Redirects are followed here, not by libcurl: only 307 and 308 keep the
  // method and body; any other redirect would turn the upload into a GET.
  for (int hop = 0;; hop++) {
    // Declared before easy, so they are destroyed after it.
    char errbuf[CURL_ERROR_SIZE];
    Sink sink;
    Source source{fd, 0};
    Easy easy = new_easy(curl, target, no_proxy, errbuf, sink, headers.get());
    if (!easy) return base::fail("curl: cannot make a request");
    CURL* h = easy.get();
    curl.easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // A known size makes libcurl send Content-Length instead of a chunked body.
    curl.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    curl.easy_setopt(h, CURLOPT_READFUNCTION, &Source::read);
    curl.easy_setopt(h, CURLOPT_READDATA, &source);
    curl.easy_setopt(h, CURLOPT_SEEKFUNCTION, &Source::seek);
    curl.easy_setopt(h, CURLOPT_SEEKDATA, &source);
    curl.easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    // Redirects are handled by this loop instead, as the comment above the loop explains.
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);

    auto status = outcome(curl, kMethod, target, h, perform(curl, ctx, h), sink, errbuf);
    if (!status) return std::unexpected(status.error());
    if (success(*status)) return {};
    char* location = nullptr;
    // The string belongs to the easy handle, so it is copied into target before this iteration's
    // handle is destroyed.
    curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // 301, 302 and 303 fall through to a status error carrying the answer's body, e.g. "unexpected
    // status 302: moved".
    if ((*status == 307 || *status == 308) && location && *location) {
      // hop 0 is the first request, so at most ten requests are sent; the redirect answer to the
      // tenth ends with this error.
      if (hop + 1 >= kMaxRedirects) {
        return std::unexpected(transport_error(
            kMethod, target, base::errorf("stopped after {} redirects", kMaxRedirects)));
      }
      // The new target is not run through check_url; kProtocols on the next handle refuses a
      // non-http Location instead.
      target = location;
      continue;
    }
    return std::unexpected(status_error(*status, sink.head));
  }
}

base::Status HttpClient::download(const base::ContextPtr& ctx, const std::string& url,
                                  const std::string& path) {
  constexpr std::string_view kMethod = "Get";
  if (auto st = check_url(url); !st) return st;
  auto loaded = curl_library();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlLibrary& curl = **loaded;
  const std::string no_proxy = no_proxy_list();
  HeaderList headers = header_list(curl, {kNoAccept});
  char errbuf[CURL_ERROR_SIZE];
  Sink sink;
  // Setting target makes the sink write 2xx bodies into path.
  sink.target = &path;
  Easy easy = new_easy(curl, url, no_proxy, errbuf, sink, headers.get());
  if (!easy) return base::fail("curl: cannot make a request");
  CURL* h = easy.get();
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  // libcurl ends the transfer with an error when the speed stays below the limit for the period,
  // reported as Get "URL": ...
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, stall_.bytes_per_second);
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_.period.count()));

  auto status = outcome(curl, kMethod, url, h, perform(curl, ctx, h), sink, errbuf);
  if (!status) return std::unexpected(status.error());
  // path is untouched here, because the sink opens it only at the first 2xx byte.
  if (!success(*status)) return std::unexpected(status_error(*status, sink.head));
  // An empty body never reached the sink: the file is made all the same.
  if (sink.fd < 0) {
    if (auto st = sink.open_target(); !st) return st;
  }
  // The fd is taken out of the sink first so that its destructor does not close it again. close
  // can report a deferred write error, which is returned.
  int fd = sink.fd;
  sink.fd = -1;
  if (::close(fd) != 0) return std::unexpected(base::path_error("close", path, errno));
  return {};
}

}  // namespace ostrel::snapshot
