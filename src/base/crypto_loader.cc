#include "base/crypto_loader.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/library_symbol.h"

namespace {

constexpr const char* kLibrary = "libcrypto.so.3";

#define BRELM_CRYPTO_FUNCTIONS(X)                                                              \
  X(BIO_free) X(BIO_new_mem_buf) X(CRYPTO_memcmp) X(ERR_clear_error) X(ERR_error_string_n)     \
  X(ERR_get_error) X(ERR_peek_last_error) X(EVP_Digest) X(EVP_DigestFinal_ex)                  \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_Q_mac)   \
  X(EVP_sha1) X(EVP_sha256) X(PEM_read_bio_X509) X(RAND_bytes) X(X509_STORE_add_cert)          \
  X(X509_free)

// The real library's entry points. Trivially destructible, so that calls
// from threads still running while the process exits stay valid.
struct Api {
#define BRELM_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  BRELM_CRYPTO_FUNCTIONS(BRELM_CRYPTO_MEMBER)
#undef BRELM_CRYPTO_MEMBER
};

// A library or name that cannot be found stops the process at first use,
// as the loader would have at start (base::library_symbol_or_exit).
Api open_library() {
  Api api;
#define BRELM_CRYPTO_RESOLVE(name) \
  api.name = reinterpret_cast<decltype(api.name)>(  \
      brelm::base::library_symbol_or_exit(kLibrary, #name));
  BRELM_CRYPTO_FUNCTIONS(BRELM_CRYPTO_RESOLVE)
#undef BRELM_CRYPTO_RESOLVE
  return api;
}

const Api& api() {
  static const Api instance = open_library();
  return instance;
}

}  // namespace

// OpenSSL's prototypes, each forwarding to the loaded library. Hidden, so
// that in a process which also links OpenSSL (a test's TLS peer) the
// library's own calls never land here. Components built as shared
// libraries call them across a library boundary, so there they are
// exported (and a call that lands here still reaches the real function).
extern "C" {
#if BRELM_SHARED_COMPONENTS
#pragma GCC visibility push(default)
#else
#pragma GCC visibility push(hidden)
#endif

int BIO_free(BIO* a) { return api().BIO_free(a); }
BIO* BIO_new_mem_buf(const void* buf, int len) { return api().BIO_new_mem_buf(buf, len); }
int CRYPTO_memcmp(const void* a, const void* b, size_t len) {
  return api().CRYPTO_memcmp(a, b, len);
}
void ERR_clear_error(void) { api().ERR_clear_error(); }
void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  api().ERR_error_string_n(e, buf, len);
}
unsigned long ERR_get_error(void) { return api().ERR_get_error(); }
unsigned long ERR_peek_last_error(void) { return api().ERR_peek_last_error(); }
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size,
               const EVP_MD* type, ENGINE* impl) {
  return api().EVP_Digest(data, count, md, size, type, impl);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return api().EVP_DigestFinal_ex(ctx, md, s);
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return api().EVP_DigestInit_ex(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  return api().EVP_DigestUpdate(ctx, d, cnt);
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { api().EVP_MD_CTX_free(ctx); }
EVP_MD_CTX* EVP_MD_CTX_new(void) { return api().EVP_MD_CTX_new(); }
unsigned char* EVP_Q_mac(OSSL_LIB_CTX* libctx, const char* name, const char* propq,
                         const char* subalg, const OSSL_PARAM* params, const void* key,
                         size_t keylen, const unsigned char* data, size_t datalen,
                         unsigned char* out, size_t outsize, size_t* outlen) {
  return api().EVP_Q_mac(libctx, name, propq, subalg, params, key, keylen, data, datalen, out,
                         outsize, outlen);
}
const EVP_MD* EVP_sha1(void) { return api().EVP_sha1(); }
const EVP_MD* EVP_sha256(void) { return api().EVP_sha256(); }
X509* PEM_read_bio_X509(BIO* bp, X509** x, pem_password_cb* cb, void* u) {
  return api().PEM_read_bio_X509(bp, x, cb, u);
}
int RAND_bytes(unsigned char* buf, int num) { return api().RAND_bytes(buf, num); }
int X509_STORE_add_cert(X509_STORE* store, X509* x) {
  return api().X509_STORE_add_cert(store, x);
}
void X509_free(X509* a) { api().X509_free(a); }

#pragma GCC visibility pop

}  // extern "C"
