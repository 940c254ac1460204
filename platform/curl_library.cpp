// libcurl, loaded on first use (see shared_library.h): the functions of
// FENNROW_CURL_FUNCTIONS, each forwarding to the library's own.

#include <curl/curl.h>

#include <cstdarg>

#include "platform/loaded_libraries.h"
#include "platform/shared_library.h"

namespace fennrow {
namespace {

// One member for each function in the list, named like the function. The wrappers below call
// through these members, so a call such as libcurl().curl_easy_init() reaches the library and not
// the wrapper itself.
struct Curl {
  FENNROW_CURL_FUNCTIONS(FENNROW_LIBRARY_SLOT)
};

// The table is filled by the first wrapper called, and the language makes other threads wait for
// that to finish. If filling it throws, the static stays uninitialised and the next call tries
// again.
const Curl& libcurl() {
  static const Curl table = [] {
    SharedLibrary library(FENNROW_CURL_SONAME);
    // Positional initialisation: the same list produces both members and values, so their order
    // agrees.
    return Curl{FENNROW_CURL_FUNCTIONS(FENNROW_LIBRARY_RESOLVE)};
  }();
  return table;
}

}  // namespace
}  // namespace fennrow

using fennrow::libcurl;

extern "C" {

CURLcode curl_global_init(long flags) { return libcurl().curl_global_init(flags); }
CURL* curl_easy_init(void) { return libcurl().curl_easy_init(); }
void curl_easy_cleanup(CURL* h) { libcurl().curl_easy_cleanup(h); }
const char* curl_easy_strerror(CURLcode rc) { return libcurl().curl_easy_strerror(rc); }

// libcurl reads the one argument after the option by the option's kind,
// which its number range tells (curl.h's CURLOPTTYPE_*); so does this.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  // Fetched before va_start, so that an exception from loading the library cannot leave the
  // argument list open without its va_end.
  auto set = libcurl().curl_easy_setopt;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // A variadic argument cannot be passed on unread, and reading it as the wrong type is undefined,
  // so each range names its own type. The tests must stay in ascending order, since each one
  // relies on the smaller ranges being ruled out. CURLOPT_URL (10002), for instance, fails the
  // first test, passes the second and is read as a pointer.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = set(h, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT)
    rc = set(h, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T)
    rc = set(h, option, va_arg(ap, void (*)()));
  else if (option < CURLOPTTYPE_BLOB)
    rc = set(h, option, va_arg(ap, curl_off_t));
  else
    rc = set(h, option, va_arg(ap, curl_blob*));
  va_end(ap);
  return rc;
}

CURLM* curl_multi_init(void) { return libcurl().curl_multi_init(); }
CURLMcode curl_multi_cleanup(CURLM* m) { return libcurl().curl_multi_cleanup(m); }
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return libcurl().curl_multi_add_handle(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return libcurl().curl_multi_remove_handle(m, h); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return libcurl().curl_multi_perform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  return libcurl().curl_multi_poll(m, extra_fds, extra_nfds, timeout_ms, ret);
}
CURLMsg* curl_multi_info_read(CURLM* m, int* queued) { return libcurl().curl_multi_info_read(m, queued); }
const char* curl_multi_strerror(CURLMcode rc) { return libcurl().curl_multi_strerror(rc); }

// Returns the list's head, which is new only when `list` is null; on failure it returns null and
// the old list still belongs to the caller.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return libcurl().curl_slist_append(list, data);
}
void curl_slist_free_all(struct curl_slist* list) { libcurl().curl_slist_free_all(list); }

CURLU* curl_url(void) { return libcurl().curl_url(); }
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return libcurl().curl_url_set(u, what, part, flags);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return libcurl().curl_url_get(u, what, part, flags);
}
void curl_url_cleanup(CURLU* u) { libcurl().curl_url_cleanup(u); }
// Strings handed out by curl_url_get come from the library's allocator, so they must be released
// through this function and not by plain free.
void curl_free(void* p) { libcurl().curl_free(p); }

}  // extern "C"
