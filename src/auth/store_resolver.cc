/*
 * Settles which secret an LLM route sends and hands it back with a flag that is true for a grant's
 * token and false for an API key. resolve() picks the origin, then leaves the work to
 * resolve_ref() for a named key or to resolve_grant() for a token. force_refresh() walks through
 * the same choice again, but goes on only if it ends at a grant. Unless an explicit reference is
 * set, both read the route's record from the store on each call and keep no copy of it between
 * calls.
 */
#include "auth/store_resolver.h"

#include <fmt/format.h>

namespace brelm::auth {

namespace {

using llm::AuthError;
using llm::ResolvedCredential;
using Resolved = base::Result<std::optional<ResolvedCredential>, AuthError>;
using Refreshed = base::Result<ResolvedCredential, AuthError>;

}  // namespace

StoreCredentialResolver::StoreCredentialResolver(std::string id, cred::CredentialScope scope,
                                                 std::optional<cred::CredentialRef> explicit_ref,
                                                 AuthSource source,
                                                 std::shared_ptr<cred::CredentialStore> store,
                                                 std::shared_ptr<const base::Clock> clock)
    : id_(std::move(id)),
      scope_(scope),
      explicit_ref_(std::move(explicit_ref)),
      source_(std::move(source)),
      store_(std::move(store)),
      clock_(std::move(clock)) {}

// Callable only on an rvalue, such as a resolver just built, because the result is moved out of
// *this. The object it was called on is left moved-from, so go on with the returned one.
StoreCredentialResolver StoreCredentialResolver::with_oauth(
    std::shared_ptr<OAuthTokenExchanger> exchanger, config::OAuthIssuerConfig issuer) && {
  exchanger_ = std::move(exchanger);
  issuer_ = std::move(issuer);
  return std::move(*this);
}

GrantAccess StoreCredentialResolver::access() const {
  return GrantAccess{store_, exchanger_, issuer_, id_, clock_};
}

// Arguments of awaited calls are named locals: GCC 12 mishandles the
// lifetime of temporaries inside a co_await expression.
boost::asio::awaitable<Resolved> StoreCredentialResolver::resolve_ref(
    const cred::CredentialRef& ref) const {
  std::optional<std::string> secret = co_await store_->resolve(ref);
  if (!secret) {
    co_return base::Fail(AuthError{AuthError::Kind::kMissingApiKey, id_,
                                   fmt::format("missing credential: {}", ref.name)});
  }
  co_return std::optional<ResolvedCredential>(ResolvedCredential{std::move(*secret), false});
}

// `key` stays a reference across the wait, so it must outlive this coroutine. resolve() ensures
// that by keeping `own` and `user` in its own frame while it awaits.
boost::asio::awaitable<Resolved> StoreCredentialResolver::resolve_grant(
    const cred::CredentialKey& key) const {
  const GrantAccess grant = access();
  auto token = co_await resolve_oauth_token(key, grant);
  if (!token) co_return base::Fail(std::move(token).error());
  co_return std::optional<ResolvedCredential>(ResolvedCredential{std::move(*token), true});
}

boost::asio::awaitable<Resolved> StoreCredentialResolver::resolve() {
  if (explicit_ref_) co_return co_await resolve_ref(*explicit_ref_);
  const cred::CredentialKey own = own_key();
  std::optional<cred::CredentialRecord> record = co_await store_->read_record(own);
  if (record) {
    if (std::holds_alternative<cred::GrantRecord>(*record)) co_return co_await resolve_grant(own);
    const auto& key = std::get<cred::ApiKeyRecord>(*record);
    // A record that exists settles the choice: one without a key value fails here and does not
    // fall through to source_.
    if (!key.key) {
      co_return base::Fail(AuthError{
          AuthError::Kind::kMissingApiKey, id_,
          fmt::format("api-key record {} has no key value", own.to_string())});
    }
    co_return std::optional<ResolvedCredential>(ResolvedCredential{*key.key, false});
  }
  if (const auto* env = std::get_if<ApiKeyEnvSource>(&source_)) co_return co_await resolve_ref(env->ref);
  if (std::holds_alternative<UserGrantSource>(source_)) {
    const cred::CredentialKey user = user_grant_key();
    co_return co_await resolve_grant(user);
  }
  co_return co_await resolve_grant(own);
}

boost::asio::awaitable<Refreshed> StoreCredentialResolver::force_refresh(
    std::string rejected_secret) {
  // Stays empty for an explicit reference, for an api-key record, and for an ApiKeyEnvSource
  // without a record; all three end in the error below.
  std::optional<cred::CredentialKey> grant_key;
  if (!explicit_ref_) {
    const cred::CredentialKey own = own_key();
    std::optional<cred::CredentialRecord> record = co_await store_->read_record(own);
    if (record) {
      // An api-key record must not reach the source checks. With a UserGrantSource and such a
      // record, resolve() sent the key, so refreshing the user's grant would renew something that
      // was not rejected.
      if (std::holds_alternative<cred::GrantRecord>(*record)) grant_key = own;
    } else if (std::holds_alternative<UserGrantSource>(source_)) {
      grant_key = user_grant_key();
    } else if (std::holds_alternative<ProviderOAuthSource>(source_)) {
      grant_key = own;
    }
  }
  if (!grant_key) {
    co_return base::Fail(AuthError{AuthError::Kind::kRefreshFailed, id_,
                                   "credential is not oauth -- nothing to refresh"});
  }
  const GrantAccess grant = access();
  const cred::CredentialKey key = *grant_key;
  auto token = co_await force_refresh_oauth_token(key, grant, std::move(rejected_secret));
  if (!token) co_return base::Fail(std::move(token).error());
  co_return ResolvedCredential{std::move(*token), true};
}

}  // namespace brelm::auth
