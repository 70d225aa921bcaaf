#pragma once

// libcurl is not linked into our programs: its tree of libraries (TLS
// stacks, Kerberos, LDAP, SSH, IDN, compression) would cost every start of
// the executable, even `--version`. curl_loader.cc defines the `curl_*`
// entry points with curl.h's prototypes; the first call of any of them opens
// the real library (once, thread-safe) and every call forwards to it.
//
// When the library cannot be opened, each entry point fails the way libcurl
// itself reports failure (NULL handles, CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR,
// ...), the reason is written once to standard error, and the *_strerror
// functions name it.

namespace brelm::http {

// Why libcurl could not be opened; nullptr once it is loaded. Loads it if no
// entry point has yet.
const char* curl_load_error();

// Opens libcurl if it is not yet and initialises it (curl_global_init),
// once per process; a caller that comes while another does it waits.
void init_curl_once();

// Starts init_curl_once on a thread of its own (once per process; later
// calls do nothing), so that the first request finds the library loaded
// rather than loading it in its own path. A command that will send
// requests calls it once its runtime's threads are up: while the loader
// maps and relocates the library's tree, no thread can be created. Only for
// a process that ends with _exit: a normal exit would run the libraries'
// destructors under a load still going on.
void load_in_background();

}  // namespace brelm::http
