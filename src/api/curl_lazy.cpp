/*
 * Opens libcurl with dlopen when first asked, fills a table with one pointer per function named in
 * the list below, then runs curl_global_init. OpenCurl keeps Load's result in a function-local
 * static, so loading happens at most once and every later call gets that same result, success or
 * failure. The extern "C" definitions that follow call through the table without checking their
 * pointer, so each needs a prior successful OpenCurl. The two variadic ones rebuild their single
 * trailing argument with its proper type before forwarding.
 */
#include "api/curl_lazy.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

// Each name here becomes both a table field and a dlsym lookup, so a name the loaded libcurl lacks
// makes OpenCurl fail; a name may be listed without a forwarder, as curl_global_init is.
#define NORVESSA_CURL_FUNCTIONS(X)                                                               \
  X(curl_global_init)                                                                            \
  X(curl_easy_init)                                                                              \
  X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_setopt) X(curl_easy_getinfo)               \
      X(curl_easy_strerror) X(curl_free) X(curl_slist_append) X(curl_slist_free_all)             \
          X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)                      \
              X(curl_multi_remove_handle) X(curl_multi_perform) X(curl_multi_poll)               \
                  X(curl_multi_info_read) X(curl_multi_strerror) X(curl_url) X(curl_url_cleanup) \
                      X(curl_url_set) X(curl_url_get)

namespace norvessa::api::internal {
namespace {

struct Functions {
// decltype of the address takes the exact prototype from curl.h, so a call through the field is
// checked against libcurl's declared signature.
#define NORVESSA_CURL_FIELD(name) decltype(&::name) name = nullptr;
  NORVESSA_CURL_FUNCTIONS(NORVESSA_CURL_FIELD)
#undef NORVESSA_CURL_FIELD
};

// Written once, inside OpenCurl's first call; read only by calls that come after it.
Functions fns;

Result<> Load() {
  // The library stays open for the rest of the process. Local, so its names bind nowhere else.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Fail(Error(std::string("http: cannot load libcurl: ") + dlerror()));
#define NORVESSA_CURL_RESOLVE(name)                                   \
  fns.name = reinterpret_cast<decltype(fns.name)>(dlsym(lib, #name)); \
  if (fns.name == nullptr) return Fail(Error("http: libcurl has no " #name));
  // Expands to one assign-and-check per name in list order, returning at the first missing symbol;
  // fns may then be partly filled, but the failure is what OpenCurl keeps.
  NORVESSA_CURL_FUNCTIONS(NORVESSA_CURL_RESOLVE)
#undef NORVESSA_CURL_RESOLVE
  if (CURLcode rc = fns.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Fail(Error("http: libcurl cannot start (code " + std::to_string(int(rc)) + ")"));
  return {};
}

}  // namespace

Result<> OpenCurl() {
  // Static local initialisation runs Load once even when first calls race, the others waiting for
  // it; a failure is cached like success and never retried.
  static const Result<> opened = Load();
  return opened;
}

}  // namespace norvessa::api::internal

using norvessa::api::internal::fns;

// The forwarders. Hidden: other libraries (libcurl itself among them) never bind to them.
#define NORVESSA_HIDDEN extern "C" __attribute__((visibility("hidden")))

NORVESSA_HIDDEN CURL* curl_easy_init(void) { return fns.curl_easy_init(); }
NORVESSA_HIDDEN void curl_easy_cleanup(CURL* h) { fns.curl_easy_cleanup(h); }
NORVESSA_HIDDEN void curl_easy_reset(CURL* h) { fns.curl_easy_reset(h); }

// A va_list cannot be passed on, so exactly one argument is read with the type libcurl expects for
// the option's range: CURLOPT_TIMEOUT_MS sits below CURLOPTTYPE_OBJECTPOINT and is read as long,
// CURLOPT_POSTFIELDSIZE_LARGE lies in the off_t range and is read as curl_off_t. Callers must pass
// those types exactly, hence the long(...) casts in the transport.
NORVESSA_HIDDEN CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // The argument's type follows from the option's number, as libcurl reads it.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = fns.curl_easy_setopt(h, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = fns.curl_easy_setopt(h, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = fns.curl_easy_setopt(h, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = fns.curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  else
    rc = fns.curl_easy_setopt(h, option, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

NORVESSA_HIDDEN CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  CURLcode rc = fns.curl_easy_getinfo(h, info, va_arg(ap, void*));  // always one pointer
  va_end(ap);
  return rc;
}

NORVESSA_HIDDEN const char* curl_easy_strerror(CURLcode rc) { return fns.curl_easy_strerror(rc); }
NORVESSA_HIDDEN void curl_free(void* p) { fns.curl_free(p); }
NORVESSA_HIDDEN curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return fns.curl_slist_append(list, s);
}
NORVESSA_HIDDEN void curl_slist_free_all(curl_slist* list) { fns.curl_slist_free_all(list); }

NORVESSA_HIDDEN CURLM* curl_multi_init(void) { return fns.curl_multi_init(); }
NORVESSA_HIDDEN CURLMcode curl_multi_cleanup(CURLM* m) { return fns.curl_multi_cleanup(m); }
NORVESSA_HIDDEN CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return fns.curl_multi_add_handle(m, h);
}
NORVESSA_HIDDEN CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return fns.curl_multi_remove_handle(m, h);
}
NORVESSA_HIDDEN CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return fns.curl_multi_perform(m, running);
}
NORVESSA_HIDDEN CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n,
                                          int timeout_ms, int* ret) {
  return fns.curl_multi_poll(m, extra, n, timeout_ms, ret);
}
NORVESSA_HIDDEN CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return fns.curl_multi_info_read(m, left);
}
NORVESSA_HIDDEN const char* curl_multi_strerror(CURLMcode rc) {
  return fns.curl_multi_strerror(rc);
}

// Strings that curl_url_get hands out are released with curl_free and the handle with
// curl_url_cleanup, both forwarded here.
NORVESSA_HIDDEN CURLU* curl_url(void) { return fns.curl_url(); }
NORVESSA_HIDDEN void curl_url_cleanup(CURLU* u) { fns.curl_url_cleanup(u); }
NORVESSA_HIDDEN CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* s,
                                       unsigned int flags) {
  return fns.curl_url_set(u, part, s, flags);
}
NORVESSA_HIDDEN CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** s, unsigned int flags) {
  return fns.curl_url_get(u, part, s, flags);
}
