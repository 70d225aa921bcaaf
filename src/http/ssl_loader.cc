// libssl is not linked, for the reason libcurl and libcrypto are not (see
// curl_loader.h, base/crypto_loader.h). The one libssl function we call
// works on the SSL_CTX that libcurl hands its TLS callback; opening
// libssl.so.3 here yields the very library libcurl loaded.
#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kLibrary = "libssl.so.3";

using GetCertStore = decltype(&::SSL_CTX_get_cert_store);

GetCertStore open_library() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  void* fn = lib != nullptr ? ::dlsym(lib, "SSL_CTX_get_cert_store") : nullptr;
  if (fn == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "cannot load %s: %s\n", kLibrary, why != nullptr ? why : "unknown error");
    std::_Exit(127);
  }
  return reinterpret_cast<GetCertStore>(fn);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
  static const GetCertStore real = open_library();
  return real(ctx);
}
