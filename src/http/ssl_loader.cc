// libssl is not linked, for the reason libcurl and libcrypto are not (see
// curl_loader.h, base/crypto_loader.h). The one libssl function we call
// works on the SSL_CTX that libcurl hands its TLS callback; opening
// libssl.so.3 here yields the very library libcurl loaded.
#include <openssl/ssl.h>

#include "base/library_symbol.h"

extern "C" __attribute__((visibility("hidden"))) X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
  static const auto real = reinterpret_cast<decltype(&::SSL_CTX_get_cert_store)>(
      brelm::base::library_symbol_or_exit("libssl.so.3", "SSL_CTX_get_cert_store"));
  return real(ctx);
}
