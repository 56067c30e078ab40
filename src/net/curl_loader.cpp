// The libcurl functions the client calls, loaded from libcurl.so.4 on first
// use. Linked at start-up, libcurl and the thirty-odd libraries it needs (TLS
// stacks, Kerberos, LDAP, SSH, IDN) cost every start of the program several
// milliseconds of loading and relocation before main; the first transfer
// runs on a worker, after the window is shown.
#define CURL_DISABLE_TYPECHECK
#include "net/curl_loader.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char* LIBCURL = "libcurl.so.4";

struct Curl {
  bool loaded = false;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  char* (*easy_escape)(CURL*, const char*, int) = nullptr;
  void (*free)(void*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
};

template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  if (!out) std::fprintf(stderr, "kavori: %s has no %s\n", LIBCURL, name);
  return out != nullptr;
}

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      std::fprintf(stderr, "kavori: %s cannot be loaded: %s\n", LIBCURL, why ? why : "unknown error");
      return;
    }
    // Every one or none: a partly resolved set would fail in odd places.
    Curl r;
    const bool all =
        resolve(lib, "curl_global_init", r.global_init) & resolve(lib, "curl_easy_init", r.easy_init) &
        resolve(lib, "curl_easy_setopt", r.easy_setopt) & resolve(lib, "curl_easy_perform", r.easy_perform) &
        resolve(lib, "curl_easy_getinfo", r.easy_getinfo) & resolve(lib, "curl_easy_cleanup", r.easy_cleanup) &
        resolve(lib, "curl_easy_strerror", r.easy_strerror) & resolve(lib, "curl_easy_escape", r.easy_escape) &
        resolve(lib, "curl_free", r.free) & resolve(lib, "curl_slist_append", r.slist_append) &
        resolve(lib, "curl_slist_free_all", r.slist_free_all) & resolve(lib, "curl_url", r.url) &
        resolve(lib, "curl_url_cleanup", r.url_cleanup) & resolve(lib, "curl_url_set", r.url_set);
    if (!all) return;
    r.loaded = true;
    c = r;
  });
  return c;
}

}  // namespace

namespace kavori::net {

bool libcurl_loaded() {
  // RTLD_NOLOAD: asks without loading it.
  void* lib = dlopen(LIBCURL, RTLD_NOW | RTLD_NOLOAD);
  if (lib) dlclose(lib);
  return lib != nullptr;
}

}  // namespace kavori::net

extern "C" {

CURLcode curl_global_init(long flags) { return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return curl().loaded ? curl().easy_init() : nullptr; }

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  // The option's number says the type of its argument, as in libcurl itself.
  va_list args;
  va_start(args, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl().easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = curl().easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = curl().easy_setopt(handle, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    rc = curl().easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().loaded ? curl().easy_perform(handle) : CURLE_FAILED_INIT; }

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  // Every kind of information is answered through a pointer.
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl().easy_getinfo(handle, info, out);
}

void curl_easy_cleanup(CURL* handle) {
  if (curl().loaded) curl().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().loaded ? curl().easy_strerror(code) : "libcurl cannot be loaded";
}

char* curl_easy_escape(CURL* handle, const char* text, int length) {
  return curl().loaded ? curl().easy_escape(handle, text, length) : nullptr;
}

void curl_free(void* p) {
  if (curl().loaded) curl().free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().loaded) curl().slist_free_all(list);
}

CURLU* curl_url() { return curl().loaded ? curl().url() : nullptr; }

void curl_url_cleanup(CURLU* handle) {
  if (curl().loaded) curl().url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return curl().loaded ? curl().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
