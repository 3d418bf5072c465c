// Opening libcurl at run time and taking its functions into a table.
#include "snapshot/curl_library.h"

#include <dlfcn.h>

namespace ostrel::snapshot {

namespace {

constexpr char kLibraryName[] = "libcurl.so.4";

base::Error load_error(std::string_view reason) {
  return base::errorf("load libcurl: {}", reason);
}

// dlerror() is per thread and cleared by reading it, so the text is taken at once.
std::string last_dl_error() {
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

template <class F>
bool take(void* handle, const char* symbol, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, symbol));
  return slot != nullptr;
}

}  // namespace

base::Result<CurlLibrary> load_curl_library(const char* file_name) {
  // RTLD_NOW: a library that cannot resolve its own symbols fails here, not
  // in the middle of a transfer.
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(load_error(last_dl_error()));
  CurlLibrary lib;
  bool complete = true;
#define OSTREL_CURL_TAKE(name) complete = complete && take(handle, "curl_" #name, lib.name);
  OSTREL_CURL_FUNCTIONS(OSTREL_CURL_TAKE)
#undef OSTREL_CURL_TAKE
  if (!complete) {
    std::string why = last_dl_error();
    dlclose(handle);
    return std::unexpected(load_error(why));
  }
  if (CURLcode code = lib.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return std::unexpected(load_error(fmt::format("curl_global_init: {}", lib.easy_strerror(code))));
  }
  return lib;
}

base::Result<const CurlLibrary*> curl_library() {
  // A function-local static: the first caller loads, concurrent callers wait.
  static const base::Result<CurlLibrary> loaded = load_curl_library(kLibraryName);
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace ostrel::snapshot
