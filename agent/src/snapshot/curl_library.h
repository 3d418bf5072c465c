// libcurl opened on first use: an agent that never archives or restores maps
// none of it, nor the dozens of libraries it pulls in.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace ostrel::snapshot {

// Every libcurl function the HTTP client calls, by its name without "curl_".
#define OSTREL_CURL_FUNCTIONS(X)                                                        \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo)            \
  X(easy_strerror) X(slist_append) X(slist_free_all) X(multi_init) X(multi_cleanup)     \
  X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_info_read)        \
  X(multi_poll) X(multi_wakeup) X(multi_strerror)

// The functions taken from the loaded library; called as curl.easy_init().
struct CurlLibrary {
#define OSTREL_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
  OSTREL_CURL_FUNCTIONS(OSTREL_CURL_SLOT)
#undef OSTREL_CURL_SLOT
};

// libcurl ("libcurl.so.4"), loaded and initialised by the first call from
// any thread; later calls return the same table, or the same failure
// ("load libcurl: <reason>"). The library stays loaded for the process's
// life.
base::Result<const CurlLibrary*> curl_library();

// What curl_library() does once, with the library's file name given, so that
// a test can name one that is missing. Every call opens the library again.
base::Result<CurlLibrary> load_curl_library(const char* file_name);

}  // namespace ostrel::snapshot
