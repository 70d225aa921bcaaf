/*
 * Stands in for libcurl: the curl_* functions at the bottom pass their arguments to a table of
 * function pointers looked up in the shared library at run time. api() has open_library() build
 * that table on first use and returns the same one from then on. Its loaded flag decides what a
 * call does: forward, or return a failure value or the stored error text. A few void functions
 * test their pointer for null instead. init_curl_once() and load_in_background() reach the table
 * through the curl_global_init wrapper, so an early load and a first request share it.
 */
#include "http/curl_loader.h"

// The definitions below replace curl.h's type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <pthread.h>
#include <signal.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/random.h"

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// One list drives both the members of Api and their lookup in open_library(). A name added here
// becomes mandatory, since a library without it is refused, and its forwarding function still has
// to be written by hand below.
#define BRELM_CURL_FUNCTIONS(X)                                                                   \
  X(curl_global_init) X(curl_global_cleanup) X(curl_version) X(curl_version_info) X(curl_free)   \
  X(curl_getdate) X(curl_slist_append) X(curl_slist_free_all) X(curl_easy_init)                   \
  X(curl_easy_cleanup) X(curl_easy_reset) X(curl_easy_duphandle) X(curl_easy_setopt)              \
  X(curl_easy_getinfo) X(curl_easy_perform) X(curl_easy_pause) X(curl_easy_strerror)              \
  X(curl_easy_escape) X(curl_easy_unescape) X(curl_easy_recv) X(curl_easy_send)                   \
  X(curl_easy_upkeep) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle)           \
  X(curl_multi_remove_handle) X(curl_multi_setopt) X(curl_multi_socket_action)                    \
  X(curl_multi_info_read) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wait)             \
  X(curl_multi_wakeup) X(curl_multi_timeout) X(curl_multi_assign) X(curl_multi_strerror)          \
  X(curl_multi_fdset) X(curl_share_init) X(curl_share_cleanup) X(curl_share_setopt)               \
  X(curl_share_strerror) X(curl_url) X(curl_url_cleanup) X(curl_url_dup) X(curl_url_get)         \
  X(curl_url_set) X(curl_url_strerror)

// The real library's entry points. Trivially destructible, so that calls
// from threads still running while the process exits stay valid.
struct Api {
// The type comes from curl.h's own prototype, so a pointer cannot drift from it, and the setters'
// pointers stay variadic. The leading :: names the global function rather than the member being
// declared.
#define BRELM_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  BRELM_CURL_FUNCTIONS(BRELM_CURL_MEMBER)
#undef BRELM_CURL_MEMBER
  bool loaded = false;
  // A plain array keeps the struct trivially destructible, which a std::string would not. snprintf
  // cuts a longer message to 511 characters.
  char error[512] = {};
};

// Fills the table or records why it could not. On success the library is never closed, so the
// pointers hold for the life of the process. After a refusal the table may still hold addresses
// from the closed library, so callers must go by loaded and not by a pointer being non-null.
Api open_library() {
  Api api;
  // RTLD_NOW makes an unresolvable function fail here instead of at some later call; RTLD_LOCAL
  // keeps the library's symbols from serving lookups by objects loaded afterwards.
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror() clears its message when read, so it is called once and the result kept. It may
    // return null, which must not reach %s.
    const char* why = ::dlerror();
    std::snprintf(api.error, sizeof api.error, "cannot load %s: %s", kLibrary,
                  why != nullptr ? why : "unknown error");
  } else {
    const char* missing = nullptr;
// Looking a name up through lib searches that library and its dependencies, so it finds the real
// function and not the wrapper of the same name in this program. Only the first absent name is
// kept: if curl_easy_upkeep and curl_url_strerror are both absent, the message ends in "it has no
// curl_easy_upkeep".
#define BRELM_CURL_RESOLVE(name)                                                  \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));          \
  if (api.name == nullptr && missing == nullptr) missing = #name;
    BRELM_CURL_FUNCTIONS(BRELM_CURL_RESOLVE)
#undef BRELM_CURL_RESOLVE
    if (missing != nullptr) {
      // An older library without one of the functions: refuse it whole
      // rather than fail later in the middle of a transfer.
      std::snprintf(api.error, sizeof api.error, "cannot load %s: it has no %s", kLibrary,
                    missing);
      ::dlclose(lib);
    } else {
      // Set only once every lookup has succeeded, so a single test of this flag covers all the
      // pointers.
      api.loaded = true;
    }
  }
  if (!api.loaded) std::fprintf(stderr, "%s; no HTTP request can be made\n", api.error);
  return api;
}

// The local static is initialised by one thread while others arriving meanwhile wait. A failed
// load is kept just like a good one: it is not tried again in this process.
const Api& api() {
  static const Api instance = open_library();
  return instance;
}

// The one argument of a variadic option setter, read by the type that
// curl's option numbering encodes (easy and multi options share it).
template <typename Fn, typename Handle, typename Option>
auto set_by_type(Fn fn, Handle* handle, Option option, va_list ap) {
  // The tests run upwards through bands 10000 apart, and the first match wins, so their order
  // matters. CURLOPT_NOSIGNAL (99) is read as long, CURLOPT_URL (10002) as a pointer,
  // CURLOPT_WRITEFUNCTION (20011) as a function and CURLOPT_RESUME_FROM_LARGE (30116) as
  // curl_off_t.
  const long number = static_cast<long>(option);
  // The caller has to pass a real long, such as 1L: va_arg reads by the type named here and
  // converts nothing.
  if (number < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(ap, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return fn(handle, option, va_arg(ap, void*));
  if (number < CURLOPTTYPE_OFF_T) return fn(handle, option, va_arg(ap, void (*)()));
  if (number < CURLOPTTYPE_BLOB) return fn(handle, option, va_arg(ap, curl_off_t));
  return fn(handle, option, va_arg(ap, void*));  // struct curl_blob*
}

}  // namespace

namespace brelm::http {

// The text lives in the static table, so it stays valid and must not be freed.
const char* curl_load_error() {
  const Api& a = api();
  return a.loaded ? nullptr : a.error;
}

// The result of curl_global_init is dropped, so a failure does not show here; for a failed load,
// curl_load_error() gives the reason.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Has a flag separate from the one in init_curl_once(): with a shared one, the new thread would
// find it already used and skip the initialisation.
void load_in_background() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The thread takes no signal: a command that handles them on a thread
    // of its own (blocked everywhere else) may not have blocked them yet.
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so the signals are blocked before it exists.
    // Blocking them inside the thread would leave a gap at its start.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      // The thread is detached and captures nothing, so it may outlive this call.
      std::thread([] {
        // libcrypto first, on its own: the process draws its random ids
        // from it at start-up, and a first call that finds it unopened
        // would have to wait for the loader, held for all of libcurl's
        // tree below.
        std::uint8_t byte = 0;
        // The byte is thrown away; the call is made only for the loading it causes.
        base::fill_random({&byte, 1});
        init_curl_once();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the first request loads it.
    }
    // Reached whether or not the thread started, because the failure is caught above. Without it
    // the caller would go on with its signals blocked.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  });
}

}  // namespace brelm::http

extern "C" {

// a.curl_global_init is the pointer in the table, not this function, so the call does not recurse;
// the other wrappers work the same way. Direct calls are forwarded each time, as the once-only
// rule lives in init_curl_once().
CURLcode curl_global_init(long flags) {
  const Api& a = api();
  return a.loaded ? a.curl_global_init(flags) : CURLE_FAILED_INIT;
}

// Leaves the library open and the flag in init_curl_once() used, so a later init_curl_once() does
// not initialise again.
void curl_global_cleanup(void) {
  const Api& a = api();
  if (a.loaded) a.curl_global_cleanup();
}

// Without the library the error text takes the place of the version. The cast only satisfies the
// prototype: the text belongs to a const table and must not be written to.
char* curl_version(void) {
  const Api& a = api();
  return a.loaded ? a.curl_version() : const_cast<char*>(a.error);
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
  const Api& a = api();
  return a.loaded ? a.curl_version_info(stamp) : nullptr;
}

// Memory to free only ever comes from a loaded library.
void curl_free(void* p) {
  // The null test comes first, so freeing nothing neither opens the library nor calls through an
  // empty pointer.
  if (p != nullptr) api().curl_free(p);
}

// libcurl also answers -1 for a date it cannot parse, so the result alone does not tell the two
// cases apart.
time_t curl_getdate(const char* p, const time_t* unused) {
  const Api& a = api();
  return a.loaded ? a.curl_getdate(p, unused) : static_cast<time_t>(-1);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const Api& a = api();
  return a.loaded ? a.curl_slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list != nullptr) api().curl_slist_free_all(list);
}

CURL* curl_easy_init(void) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_init() : nullptr;
}

// The null test replaces the loaded test: without the library, curl_easy_init() and
// curl_easy_duphandle() return only null.
void curl_easy_cleanup(CURL* curl) {
  if (curl != nullptr) api().curl_easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (curl != nullptr) api().curl_easy_reset(curl);
}

CURL* curl_easy_duphandle(CURL* curl) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_duphandle(curl) : nullptr;
}

// C++ cannot pass "..." on to another function, so the single argument is read by its type and
// handed over again. The result is held in rc because va_end must run before returning.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const Api& a = api();
  if (!a.loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  const CURLcode rc = set_by_type(a.curl_easy_setopt, curl, option, ap);
  va_end(ap);
  return rc;
}

// Every information item is returned through a pointer, whatever it points to.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const Api& a = api();
  if (!a.loaded) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // The pointer may really be a long*, double*, char** or curl_off_t*; the library picks the type
  // from info, so the caller's variable must match the item.
  void* out = va_arg(ap, void*);
  va_end(ap);
  return a.curl_easy_getinfo(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_pause(curl, bitmask) : CURLE_FAILED_INIT;
}

// Without the library the code is ignored: even CURLE_OK yields the load error.
const char* curl_easy_strerror(CURLcode code) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_strerror(code) : a.error;
}

char* curl_easy_escape(CURL* curl, const char* string, int length) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_escape(curl, string, length) : nullptr;
}

// On a failed load outlength is not written, so check the result before reading it.
char* curl_easy_unescape(CURL* curl, const char* string, int length, int* outlength) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_unescape(curl, string, length, outlength) : nullptr;
}

CURLcode curl_easy_recv(CURL* curl, void* buffer, size_t buflen, size_t* n) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_recv(curl, buffer, buflen, n) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_send(CURL* curl, const void* buffer, size_t buflen, size_t* n) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_send(curl, buffer, buflen, n) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_upkeep(CURL* curl) {
  const Api& a = api();
  return a.loaded ? a.curl_easy_upkeep(curl) : CURLE_FAILED_INIT;
}

CURLM* curl_multi_init(void) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_init() : nullptr;
}

// Reports a bad handle rather than an internal error, as curl_multi_init() gives out no handle
// without the library.
CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_add_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_remove_handle(multi, curl) : CURLM_INTERNAL_ERROR;
}

// Multi options fall in the same bands: CURLMOPT_MAXCONNECTS (6) is read as long,
// CURLMOPT_SOCKETFUNCTION (20001) as a function.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const Api& a = api();
  if (!a.loaded) return CURLM_INTERNAL_ERROR;
  va_list ap;
  va_start(ap, option);
  const CURLMcode rc = set_by_type(a.curl_multi_setopt, multi, option, ap);
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t s, int ev_bitmask,
                                   int* running_handles) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_socket_action(multi, s, ev_bitmask, running_handles)
                  : CURLM_INTERNAL_ERROR;
}

// Null is also libcurl's sign for an empty queue, so a loop draining messages simply ends when the
// library is not loaded.
CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_info_read(multi, msgs_in_queue) : nullptr;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running_handles) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_perform(multi, running_handles) : CURLM_INTERNAL_ERROR;
}

// Without the library this returns at once instead of waiting up to timeout_ms, so a loop that
// ignores the result would spin.
CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret)
                  : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wait(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_wait(multi, extra_fds, extra_nfds, timeout_ms, ret)
                  : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_timeout(multi, milliseconds) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_assign(CURLM* multi, curl_socket_t sockfd, void* sockp) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_assign(multi, sockfd, sockp) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_strerror(code) : a.error;
}

// The sets and max_fd keep their old contents when the load has failed.
CURLMcode curl_multi_fdset(CURLM* multi, fd_set* read_fd_set, fd_set* write_fd_set,
                           fd_set* exc_fd_set, int* max_fd) {
  const Api& a = api();
  return a.loaded ? a.curl_multi_fdset(multi, read_fd_set, write_fd_set, exc_fd_set, max_fd)
                  : CURLM_INTERNAL_ERROR;
}

CURLSH* curl_share_init(void) {
  const Api& a = api();
  return a.loaded ? a.curl_share_init() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  const Api& a = api();
  return a.loaded ? a.curl_share_cleanup(share) : CURLSHE_INVALID;
}

// Share options are not numbered by type: the two lock callbacks take
// functions, the user data a pointer, (un)sharing a lock_data value as int.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const Api& a = api();
  if (!a.loaded) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, option);
  // Stays the answer for an option not listed below. Such an option is not forwarded, because the
  // type of its argument is unknown; the easy and multi setters can forward new options by their
  // number.
  CURLSHcode rc = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = a.curl_share_setopt(share, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
      rc = a.curl_share_setopt(share, option, va_arg(ap, curl_lock_function));
      break;
    case CURLSHOPT_UNLOCKFUNC:
      rc = a.curl_share_setopt(share, option, va_arg(ap, curl_unlock_function));
      break;
    case CURLSHOPT_USERDATA:
      rc = a.curl_share_setopt(share, option, va_arg(ap, void*));
      break;
    default:
      break;
  }
  va_end(ap);
  return rc;
}

const char* curl_share_strerror(CURLSHcode code) {
  const Api& a = api();
  return a.loaded ? a.curl_share_strerror(code) : a.error;
}

CURLU* curl_url(void) {
  const Api& a = api();
  return a.loaded ? a.curl_url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (handle != nullptr) api().curl_url_cleanup(handle);
}

CURLU* curl_url_dup(CURLU* in) {
  const Api& a = api();
  return a.loaded ? a.curl_url_dup(in) : nullptr;
}

// When the load has failed, *part is left as it was, so it holds a string to free only after
// success.
CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Api& a = api();
  return a.loaded ? a.curl_url_get(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Api& a = api();
  return a.loaded ? a.curl_url_set(handle, what, part, flags) : CURLUE_BAD_HANDLE;
}

const char* curl_url_strerror(CURLUcode code) {
  const Api& a = api();
  return a.loaded ? a.curl_url_strerror(code) : a.error;
}

}  // extern "C"
