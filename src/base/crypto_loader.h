#pragma once

// libcrypto is not linked into our programs: its loading and relocation
// would cost every start of the executable, even `--version`, while only a
// few commands hash or draw random bytes. crypto_loader.cc defines the
// OpenSSL entry points the project calls, with OpenSSL's own prototypes;
// the first call of any of them opens libcrypto.so.3 (once, thread-safe)
// and every call forwards to it. libcurl, opened at run time too, loads the
// same library, so OpenSSL objects it hands back (SSL_CTX, X509_STORE) are
// the ones these functions work on.
//
// A process that cannot open the library stops at that first call with a
// message on standard error and exit status 127, as the loader would have
// stopped it at start when the library was linked.
//
// A new OpenSSL function the project calls needs its forwarder there;
// without one the link fails on the undefined symbol.
