// What the adapters need of the credentials subsystem: a resolver that
// yields the secret of a route for each call and can be forced to renew an
// OAuth grant once the provider has rejected it.
//
// The real resolver (credential store, OAuth grants) lives with the
// credentials code; tests use a scripted double. Resolvers are shared by
// every call of a route and serialise their own refreshes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "llm/error.h"

namespace brelm::llm {

// A secret to send: an API key or an OAuth access token.
struct ResolvedCredential {
  std::string secret;
  bool oauth = false;  // the secret comes from an OAuth grant
};

// The credential layer's error, with its display texts.
struct AuthError {
  enum class Kind : std::uint8_t {
    kMissingApiKey,        // "missing api key for '{}': {}"
    kTokenFileRead,        // "token file read failed for '{}': {}"
    kRefreshUnsupported,   // "oauth token expired for '{}' and refresh is not yet implemented"
    kRefreshFailed,        // "oauth token refresh failed for '{}': {}"
    kSessionExpired,       // "oauth session expired for '{}' -- re-login required"
  };
  Kind kind = Kind::kMissingApiKey;
  std::string source_id;
  std::string cause;  // the second placeholder, where the text has one

  std::string message() const;
};

// The expired session keeps its identity (the caller offers a re-login);
// every other credential failure becomes an auth error with its text.
LlmError to_llm_error(const AuthError& e);

// Thread-safe: calls may overlap; the resolver serialises its refreshes.
class CredentialResolver {
 public:
  virtual ~CredentialResolver() = default;

  // The source id, named in logs and in the expired-session error.
  virtual std::string id() const = 0;
  // The current credential; nothing when the route sends none.
  virtual boost::asio::awaitable<base::Result<std::optional<ResolvedCredential>, AuthError>>
  resolve() = 0;
  // A renewed credential after the provider rejected `rejected_secret`.
  virtual boost::asio::awaitable<base::Result<ResolvedCredential, AuthError>> force_refresh(
      std::string rejected_secret) = 0;
};

}  // namespace brelm::llm
