// One request to the agent through libcurl.
#include "local_ostrel/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace ostrel::local_ostrel {

namespace {

// curl_global_init must run before other curl calls and must not run on several threads at once;
// call_once runs it exactly once per process.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends each chunk to the std::string given as WRITEDATA. Returning size*count tells curl that
// every byte was taken; a smaller count would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// These deleters let unique_ptr free each curl object on every return path, the early error
// returns included.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::expected<HttpAnswer, std::string> http_send(const std::string& method, const std::string& url,
                                                 const std::string& token,
                                                 const std::optional<std::string>& json_body,
                                                 std::chrono::milliseconds limit) {
  init_curl_once();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  // Either allocation failing is reported as out of memory.
  if (!parsed || !easy) return std::unexpected(std::string("out of memory"));
  // Strict parsing: control characters and spaces are refused, not encoded.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  // Only the scheme "http" passes, so https and every other scheme are refused before any
  // connection. If the get fails, scheme stays null, the && skips the comparison, and curl_free
  // gets null.
  bool http = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              std::string_view(scheme) == "http";
  curl_free(scheme);
  if (!http) return std::unexpected(std::string("invalid URL: not an http URL"));

  std::unique_ptr<curl_slist, ListDeleter> headers;
  // curl_slist_append returns the list head, or null on failure; on failure the old list is kept
  // and that header is left out. Releasing first matters: after the first append the head is the
  // same pointer, and reset would otherwise free the list it is handed.
  auto add_header = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  add_header("Authorization: Bearer " + token);
  // An empty "Expect:" removes the Expect: 100-continue header curl may add to a request with a
  // body, so the body is sent without waiting for the server.
  add_header("Expect:");
  if (json_body) {
    add_header("Content-Type: application/json");
  } else {
    // Without a body, the empty header removes any Content-Type curl would add on its own, for
    // example for the empty POST below.
    add_header("Content-Type:");
  }

  HttpAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  // The parsed URL handle is used as it is, so the URL text is not parsed a second time.
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // The agent is on the loopback address; a proxy from the environment must
  // never see its requests or tokens.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect is returned to the caller as an ordinary answer with its status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which matters when requests run on threads
  // other than the main one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The default limit of 90 s becomes 90000 ms here.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  // CUSTOMREQUEST sets the method word while POSTFIELDS supplies the body. curl does not copy
  // POSTFIELDS, but json_body is held by the caller until perform returns; the explicit size lets
  // the body hold any byte.
  if (json_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else {
    // Any other method goes as a GET whose method word is replaced, for example DELETE.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // Only transport failures are errors here; a 4xx or 5xx answer comes back with its status.
  // curl's detailed buffer text is preferred over the generic text for the code.
  if (rc != CURLE_OK) return std::unexpected(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// A status not listed, such as 425, falls to the default text.
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace ostrel::local_ostrel
