// The credential resolver of an LLM route: before each request its adapter
// asks for the secret to send (an API key, or a grant's access token), and
// after a provider's 401 for a forced refresh with the rejected secret.
//
// Where the secret comes from, in order:
//   1. the route's own API-key reference (`api_key_env` of its settings),
//      when set: the environment variable of that name, else the file's
//      key of that name; nothing else is looked at;
//   2. the route's own record (scope llm, id the route id): a grant gives
//      its access token (refreshed when due), an api-key record its key;
//   3. the route's auth source: an API-key reference (the derived
//      "<ID>_API_KEY" when nothing else is named), the signed-in user's
//      grant (user/session), or a grant of the route's own.
//
// The resolver is immutable once built and holds no lock: the store
// serialises its own access and the refresh engine serialises refreshes per
// grant, so routes that share the user's grant share its refresh. Thread-
// safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "auth/oauth_token.h"
#include "auth/token_exchange.h"
#include "config/llm.h"
#include "llm/credential.h"
#include "protocol/credentials.h"

namespace brelm::auth {

// An API key under a reference name.
struct ApiKeyEnvSource {
  cred::CredentialRef ref;
};
// The signed-in user's grant.
struct UserGrantSource {};
// A grant held for the route itself.
struct ProviderOAuthSource {};
using AuthSource = std::variant<ApiKeyEnvSource, UserGrantSource, ProviderOAuthSource>;

class StoreCredentialResolver final : public llm::CredentialResolver {
 public:
  StoreCredentialResolver(std::string id, cred::CredentialScope scope,
                          std::optional<cred::CredentialRef> explicit_ref, AuthSource source,
                          std::shared_ptr<cred::CredentialStore> store,
                          std::shared_ptr<const base::Clock> clock = base::real_clock());

  // The resolver with OAuth: the exchanger and the channel's issuer (the
  // fallback issuer of refreshes). Without them every grant fails with
  // MissingApiKey.
  StoreCredentialResolver with_oauth(std::shared_ptr<OAuthTokenExchanger> exchanger,
                                     config::OAuthIssuerConfig issuer) &&;

  std::string id() const override { return id_; }
  // An error's source id is the route id:
  //   MissingApiKey        "missing credential: <REF>", "api-key record
  //                        llm/<id> has no key value", or no OAuth issuer
  //   OAuthSessionExpired  no grant stored, or its refresh failed
  boost::asio::awaitable<base::Result<std::optional<llm::ResolvedCredential>, llm::AuthError>>
  resolve() override;
  // RefreshFailed "credential is not oauth -- nothing to refresh" when the
  // route's credential is not a grant.
  boost::asio::awaitable<base::Result<llm::ResolvedCredential, llm::AuthError>> force_refresh(
      std::string rejected_secret) override;

  const std::optional<cred::CredentialRef>& explicit_ref() const { return explicit_ref_; }
  const AuthSource& auth_source() const { return source_; }
  const std::optional<config::OAuthIssuerConfig>& issuer() const { return issuer_; }

 private:
  cred::CredentialKey own_key() const { return {id_, scope_}; }
  GrantAccess access() const;
  boost::asio::awaitable<base::Result<std::optional<llm::ResolvedCredential>, llm::AuthError>>
  resolve_ref(const cred::CredentialRef& ref) const;
  boost::asio::awaitable<base::Result<std::optional<llm::ResolvedCredential>, llm::AuthError>>
  resolve_grant(const cred::CredentialKey& key) const;

  std::string id_;
  cred::CredentialScope scope_;
  std::optional<cred::CredentialRef> explicit_ref_;
  AuthSource source_;
  std::shared_ptr<cred::CredentialStore> store_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<OAuthTokenExchanger> exchanger_;
  std::optional<config::OAuthIssuerConfig> issuer_;
};

}  // namespace brelm::auth
