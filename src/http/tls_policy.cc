/*
 * Turns PEM text into a shared, read-only set of X509 certificates and keeps one such set, plus an
 * insecure flag, as process state. Parsing runs before the lock is taken, and only a fully parsed
 * set replaces the shared pointer. Each TlsTrust holds its own reference to the set it was given,
 * so replacing or clearing the process-wide roots leaves it intact.
 */
#include "http/tls_policy.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>

namespace brelm::http {

struct TlsTrust::Roots {
  // Each pointer carries one reference that the destructor drops, so a copied Roots would release
  // the same certificates twice.
  std::vector<X509*> certs;
  Roots() = default;
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  ~Roots() {
    for (X509* c : certs) X509_free(c);
  }
};

TlsTrust make_tls_trust(std::shared_ptr<const TlsTrust::Roots> roots,
                        bool insecure) {
  TlsTrust t;
  t.roots_ = std::move(roots);
  t.insecure_ = insecure;
  return t;
}

std::size_t TlsTrust::extra_root_count() const {
  return roots_ ? roots_->certs.size() : 0;
}

void TlsTrust::add_roots_to(void* x509_store) const {
  if (!roots_) return;
  auto* store = static_cast<X509_STORE*>(x509_store);
  for (X509* c : roots_->certs) {
    // A certificate already in the store is not an error worth stopping a
    // handshake for; OpenSSL 3 accepts duplicates anyway.
    X509_STORE_add_cert(store, c);
  }
  // Failed adds leave entries in this thread's OpenSSL error queue, where a later TLS call could
  // take them for its own failure.
  ERR_clear_error();
}

namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

base::Expected<std::shared_ptr<const TlsTrust::Roots>> parse_bundle(
    std::string_view pem) {
  auto roots = std::make_shared<TlsTrust::Roots>();
  // The verdict below is read from the error queue, so an entry left by earlier work on this
  // thread could make a good bundle look broken.
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Fail(base::Error("out of memory"));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    roots->certs.push_back(cert);
  }
  // Peeking keeps the entry queued for openssl_error_text. Two good certificates followed by a
  // damaged one fail as a whole, and roots frees the two already read.
  unsigned long err = ERR_peek_last_error();
  BIO_free(bio);
  // The reader ends every bundle with "no start line"; anything else means
  // a block that did not parse.
  if (err != 0 && !(ERR_GET_LIB(err) == ERR_LIB_PEM &&
                    ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    return base::Fail(base::Error("invalid PEM certificate bundle: " +
                                  openssl_error_text()));
  }
  ERR_clear_error();
  if (roots->certs.empty()) {
    return base::Fail(base::Error("invalid PEM certificate bundle: no certificate in it"));
  }
  return std::shared_ptr<const TlsTrust::Roots>(std::move(roots));
}

std::mutex g_mu;
std::shared_ptr<const TlsTrust::Roots> g_roots;  // guarded by g_mu
std::atomic<bool> g_insecure{false};

}  // namespace

namespace tls_policy {

base::Expected<std::size_t> set_extra_root_certs_pem(std::string_view pem) {
  auto parsed = parse_bundle(pem);
  if (!parsed) return base::Fail(std::move(parsed).error());
  // Counted before the move below, which leaves the pointer in parsed null.
  std::size_t count = (*parsed)->certs.size();
  std::lock_guard lock(g_mu);
  g_roots = std::move(*parsed);
  return count;
}

void clear_extra_root_certs() {
  std::lock_guard lock(g_mu);
  g_roots.reset();
}

void set_insecure(bool insecure) { g_insecure.store(insecure); }

TlsTrust snapshot() {
  std::shared_ptr<const TlsTrust::Roots> roots;
  {
    std::lock_guard lock(g_mu);
    roots = g_roots;
  }
  return make_tls_trust(std::move(roots), g_insecure.load());
}

base::Expected<TlsTrust> trust_from_pem(std::string_view pem, bool insecure) {
  auto parsed = parse_bundle(pem);
  if (!parsed) return base::Fail(std::move(parsed).error());
  return make_tls_trust(std::move(*parsed), insecure);
}

}  // namespace tls_policy
}  // namespace brelm::http
