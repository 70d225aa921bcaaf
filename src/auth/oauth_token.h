// Turns a stored OAuth grant into a usable access token.
//
// A grant is a "grant" record whose payload is a token set's JSON form. Its
// access token is handed out while it is valid; when it is due (60 seconds
// or less before `expires_at`) or a provider rejected it, the grant is
// refreshed at its issuer's token endpoint and the new set is written back
// to the store.
//
// Every user of one grant, whatever route or subsystem it serves, shares
// one FIFO async mutex per CredentialKey: concurrent callers of a due grant
// wait for a single refresh and then take its result from the store. A
// refresh that the issuer refused is remembered per key (by a fingerprint
// of the refused refresh token) for 10 seconds, so a burst of requests does
// not send a dead token again and again; a new sign-in (another refresh
// token) is tried at once.
//
// A valid token costs one in-memory store read: no lock, no request.
// Nothing here retries; the single retry after a rejection is the caller's.
// Log target "auth::oauth_token". All functions may run from any number of
// tasks at once; no synchronous lock is held across a suspension.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/sync.h"
#include "auth/token_exchange.h"
#include "base/clock.h"
#include "base/result.h"
#include "config/llm.h"
#include "llm/credential.h"
#include "protocol/credentials.h"

namespace brelm::auth {

template <class T>
using AuthResult = base::Result<T, llm::AuthError>;

// What a caller brings to the grant: its store, its exchanger and issuer
// (the fallback for grants stored without an issuer snapshot), and the
// source id named in its errors and log lines.
struct GrantAccess {
  std::shared_ptr<cred::CredentialStore> store;
  std::shared_ptr<OAuthTokenExchanger> exchanger;  // null: no OAuth for this caller
  std::optional<config::OAuthIssuerConfig> issuer;
  std::string source_id;
  // Wall time for expiry, monotonic time for the failure memory; never null.
  std::shared_ptr<const base::Clock> clock = base::real_clock();
};

// The token set of the grant under `key`; none for no record, an api-key
// record, or a payload that is not a token set.
boost::asio::awaitable<std::optional<cred::OAuthTokenSet>> load_oauth_token_set(
    cred::CredentialStore& store, const cred::CredentialKey& key);

// The access token to send now, refreshed first when due.
//   MissingApiKey        no exchanger or no issuer ("OAuth requested but no
//                        OAuth issuer config available"); the store is not read
//   OAuthSessionExpired  no grant, no refresh token, refresh refused or
//                        failed: the user must sign in again
boost::asio::awaitable<AuthResult<std::string>> resolve_oauth_token(
    const cred::CredentialKey& key, const GrantAccess& access);

// After a provider rejected `rejected`: refreshes when the stored access
// token is still the rejected one (or due); otherwise another task has
// already replaced it and the stored token is given without a request.
boost::asio::awaitable<AuthResult<std::string>> force_refresh_oauth_token(
    const cred::CredentialKey& key, const GrantAccess& access, std::string rejected);

// One refresh of `current` (the key's mutex held by the caller): the new
// set keeps the old refresh token and issuer snapshot where the answer has
// none, and is stored under `key`. A failed store write is logged and the
// new set is given all the same.
boost::asio::awaitable<AuthResult<cred::OAuthTokenSet>> refresh_and_store(
    const cred::CredentialKey& key, const GrantAccess& access,
    const config::OAuthIssuerConfig& fallback_issuer, const cred::OAuthTokenSet& current);

// Stores a token set handed over by a client as the grant under `key`.
boost::asio::awaitable<base::Status> store_oauth_token_set(cred::CredentialStore& store,
                                                           const cred::CredentialKey& key,
                                                           cred::OAuthTokenSet set);

// The process-wide mutex of `key` (created on first use, kept for the
// process's life).
std::shared_ptr<async::Mutex> refresh_lock(const cred::CredentialKey& key);

// SipHash-1-3 (zero key) of the token's bytes and one 0xFF byte. Only
// compared within the process; never stored, logged or sent.
std::uint64_t refresh_token_fingerprint(std::string_view refresh_token);

// The grant of the signed-in user, shared by every route that signs in
// with it.
cred::CredentialKey user_grant_key();

}  // namespace brelm::auth
