// The process-wide TLS trust policy every outbound client is built with:
// the platform's roots plus extra root certificates the user configured,
// and a switch that turns certificate verification off (development only).
//
// Both are written at start-up and read when a client is built: a client
// keeps the trust it was built with (`snapshot()` copies it), so setting
// extra roots later does not affect clients that already exist.
// Thread-safe: every function may be called from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelm::http {

// Immutable trust settings of one client. Copies share the certificates.
class TlsTrust {
 public:
  TlsTrust() = default;

  // Extra roots, trusted in addition to the platform's, in bundle order.
  std::size_t extra_root_count() const;
  bool insecure() const { return insecure_; }

  // Adds the extra roots to an OpenSSL X509_STORE (passed as void* so this
  // header does not pull in OpenSSL).
  void add_roots_to(void* x509_store) const;

  struct Roots;  // owns X509 references
 private:
  friend TlsTrust make_tls_trust(std::shared_ptr<const Roots>, bool);
  std::shared_ptr<const Roots> roots_;
  bool insecure_ = false;
};

namespace tls_policy {

// Logged by start-up when the insecure switch is set and when extra roots
// were loaded (with the number of certificates added).
inline constexpr std::string_view kInsecureWarning =
    "outbound TLS certificate verification DISABLED (--insecure-tls) -- dev "
    "only; ALL outbound HTTPS calls accept invalid/expired certificates";
inline constexpr std::string_view kExtraRootsLoaded =
    "extra trusted root CAs loaded";

// Replaces the extra roots with every certificate of a PEM bundle and
// returns how many it holds. A bundle that does not parse, or holds no
// certificate at all (an empty or wrong file), fails and the previous roots
// stay.
base::Expected<std::size_t> set_extra_root_certs_pem(std::string_view pem);

// Removes every extra root: clients built afterwards trust the platform's
// roots alone.
void clear_extra_root_certs();

// Sets the switch that makes clients built afterwards skip verification.
void set_insecure(bool insecure);

// The policy as it is now, for a client about to be built.
TlsTrust snapshot();

// Parses a PEM bundle into a trust value without touching the process-wide
// policy (for clients and tests that need their own trust). Fails like
// set_extra_root_certs_pem.
base::Expected<TlsTrust> trust_from_pem(std::string_view pem, bool insecure);

}  // namespace tls_policy
}  // namespace brelm::http
