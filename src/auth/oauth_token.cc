/*
 * Hands out OAuth access tokens from stored grants and refreshes them when needed. Both
 * resolve_oauth_token and force_refresh_oauth_token load the set, take the key's async mutex, read
 * the store again, and only then go through refresh_and_store to the exchanger and back to the
 * store. Two process-wide maps, guarded by one plain mutex, hold the per-key async locks and the
 * last failed refresh of each key. The refresh step takes no async lock itself, so its caller must
 * already hold the one for that key.
 */
#include "auth/oauth_token.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "auth/file_store.h"
#include "log/log.h"

namespace brelm::auth {

namespace {

constexpr std::string_view kTarget = "auth::oauth_token";
constexpr std::uint64_t kExpiryMarginSecs = 60;
constexpr std::chrono::seconds kFailureWindow{10};

using llm::AuthError;

// A key has at most one entry, and a later failure overwrites it. The entry blocks a refresh only
// while both the fingerprint matches and the window is open, so an old entry left in the map does
// no harm.
struct FailedRefresh {
  std::uint64_t fingerprint = 0;
  base::SteadyTime at;
};

// Both maps are locked only for the lookup or change itself.
std::mutex& maps_mu() {
  static std::mutex mu;
  return mu;
}
// Allocated once and never deleted, so tasks still running during static destruction can use it.
std::map<cred::CredentialKey, std::shared_ptr<async::Mutex>>& lock_map() {
  static auto* m = new std::map<cred::CredentialKey, std::shared_ptr<async::Mutex>>();
  return *m;
}
std::map<cred::CredentialKey, FailedRefresh>& failed_refreshes() {
  static auto* m = new std::map<cred::CredentialKey, FailedRefresh>();
  return *m;
}

// A time before the epoch becomes 0. A plain cast would wrap it to a huge number and make every
// set with an expiry look due.
std::uint64_t unix_now(const base::Clock& clock) {
  const std::int64_t s = base::unix_seconds(clock.now());
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// With expires_at 1000 a set is due from second 940 on. The margin is added to the current time,
// not subtracted from the expiry, since an unsigned expiry below 60 would wrap. A set with no
// expires_at is never due by time and is refreshed only after a rejection.
bool is_due(const cred::OAuthTokenSet& set, const base::Clock& clock) {
  return set.expires_at && unix_now(clock) + kExpiryMarginSecs >= *set.expires_at;
}

AuthError session_expired(const GrantAccess& a) {
  return AuthError{AuthError::Kind::kSessionExpired, a.source_id, {}};
}

std::optional<AuthError> missing_oauth(const GrantAccess& a) {
  if (a.exchanger && a.issuer) return std::nullopt;
  return AuthError{AuthError::Kind::kMissingApiKey, a.source_id,
                   "OAuth requested but no OAuth issuer config available"};
}

// Arguments of awaited calls are named locals: GCC 12 mishandles the
// lifetime of temporaries inside a co_await expression.

// The file store is re-read when another process changed the file, so a
// grant rotated there is seen before this process decides to refresh.
boost::asio::awaitable<void> take_in_other_writers(cred::CredentialStore& store) {
  if (auto* file = dynamic_cast<FileCredentialStore*>(&store)) co_await file->reload();
}

// Dereferences access.issuer, so callers must have passed the missing_oauth check first. The
// reference parameters stay valid because the caller's frame is suspended until this returns.
boost::asio::awaitable<AuthResult<std::string>> refreshed_access_token(
    const cred::CredentialKey& key, const GrantAccess& access,
    const cred::OAuthTokenSet& current) {
  auto fresh = co_await refresh_and_store(key, access, *access.issuer, current);
  if (!fresh) co_return base::Fail(std::move(fresh).error());
  co_return std::move(fresh->access_token);
}

// ---- SipHash-1-3 ----------------------------------------------------------------

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;  // with a zero key
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // One round per 8-byte word, the "1" in SipHash-1-3; the "3" is the closing loop in siphash13.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Goes from the highest byte down, so bytes[i] ends in the low 8 bits whatever the byte order
    // of the machine.
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(bytes[i + b]);
    s.absorb(m);
  }
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. For the four bytes 61 62 63 ff it is 0x04000000ff636261.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (size_t b = 0; i + b < n; ++b) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t refresh_token_fingerprint(std::string_view refresh_token) {
  std::string bytes(refresh_token);
  bytes += '\xff';  // as a string hashes itself: its bytes, then 0xFF
  return siphash13(bytes);
}

cred::CredentialKey user_grant_key() { return {"session", cred::CredentialScope::kUser}; }

std::shared_ptr<async::Mutex> refresh_lock(const cred::CredentialKey& key) {
  std::lock_guard lock(maps_mu());
  // operator[] inserts a null pointer for a new key, which the next line fills. Entries must never
  // be replaced: two callers holding different mutexes for one key could refresh the same grant
  // together.
  auto& slot = lock_map()[key];
  if (!slot) slot = std::make_shared<async::Mutex>();
  return slot;
}

boost::asio::awaitable<std::optional<cred::OAuthTokenSet>> load_oauth_token_set(
    cred::CredentialStore& store, const cred::CredentialKey& key) {
  std::optional<cred::CredentialRecord> record = co_await store.read_record(key);
  if (!record) co_return std::nullopt;
  const auto* grant = std::get_if<cred::GrantRecord>(&*record);
  if (grant == nullptr) co_return std::nullopt;
  auto set = cred::OAuthTokenSet::from_json(grant->payload);
  if (!set) co_return std::nullopt;
  co_return std::move(*set);
}

boost::asio::awaitable<base::Status> store_oauth_token_set(cred::CredentialStore& store,
                                                           const cred::CredentialKey& key,
                                                           cred::OAuthTokenSet set) {
  cred::CredentialRecord record = cred::GrantRecord{set.to_json()};
  // The present record is ignored, so this is an unconditional overwrite. The lambda owns its copy
  // of the record and does not depend on this frame.
  cred::RecordUpdate update = [record](std::optional<cred::CredentialRecord>)
      -> base::Expected<std::optional<cred::CredentialRecord>> { return record; };
  auto stored = co_await store.modify_record(key, std::move(update));
  if (!stored) co_return base::Fail(std::move(stored).error());
  co_return base::Status{};
}

boost::asio::awaitable<AuthResult<cred::OAuthTokenSet>> refresh_and_store(
    const cred::CredentialKey& key, const GrantAccess& access,
    const config::OAuthIssuerConfig& fallback_issuer, const cred::OAuthTokenSet& current) {
  // The dereference is sound because a null exchanger alone makes missing_oauth return an error.
  if (!access.exchanger) co_return base::Fail(*missing_oauth(access));
  if (!current.refresh_token || current.refresh_token->empty()) {
    co_return base::Fail(session_expired(access));
  }
  const std::uint64_t fingerprint = refresh_token_fingerprint(*current.refresh_token);
  {
    // The block ends the lock before the co_await below. A failure noted at second 100 blocks the
    // same token until just before 110; at 110 the request is sent again.
    std::lock_guard lock(maps_mu());
    auto it = failed_refreshes().find(key);
    if (it != failed_refreshes().end() && it->second.fingerprint == fingerprint &&
        access.clock->steady_now() - it->second.at < kFailureWindow) {
      co_return base::Fail(session_expired(access));
    }
  }
  config::OAuthIssuerConfig issuer;
  // The issuer saved with the grant wins over the caller's, so a later config change does not send
  // the refresh token to another endpoint.
  if (current.issuer) {
    issuer = {current.issuer->token_url, current.issuer->client_id};
  } else {
    BRELM_WARN(kTarget,
               "oauth grant has no issuer snapshot -- falling back to channel config (refresh may "
               "break if that config changes or disappears)",
               {{"source_id", access.source_id}, {"key", key.to_string()}});
    issuer = fallback_issuer;
  }
  // A copy, because the old token may be needed again after the answer arrives.
  std::string refresh_token = *current.refresh_token;
  auto answer = co_await access.exchanger->refresh_token(issuer, std::move(refresh_token));
  if (!answer) {
    {
      std::lock_guard lock(maps_mu());
      // Any exchanger error is recorded, and the window starts when the failure arrives, not when
      // the request was sent. The caller sees only an expired session; the cause goes to the log.
      failed_refreshes()[key] = FailedRefresh{fingerprint, access.clock->steady_now()};
    }
    BRELM_WARN(kTarget, "oauth token refresh failed -- session expired",
               {{"source_id", access.source_id}, {"error", answer.error()}});
    co_return base::Fail(session_expired(access));
  }
  {
    std::lock_guard lock(maps_mu());
    failed_refreshes().erase(key);
  }
  cred::OAuthTokenSet next = std::move(*answer);
  if (!next.issuer) next.issuer = current.issuer;
  // An issuer may omit the refresh token when it has not changed. Without this carry-over the
  // stored set would have none, and the next refresh would end the session.
  if (!next.refresh_token || next.refresh_token->empty()) next.refresh_token = current.refresh_token;
  cred::OAuthTokenSet to_store = next;
  auto stored = co_await store_oauth_token_set(*access.store, key, std::move(to_store));
  if (!stored) {
    BRELM_WARN(kTarget, "failed to store refreshed oauth token -- using in-memory only",
               {{"source_id", access.source_id}, {"error", stored.error().message}});
  }
  co_return next;
}

boost::asio::awaitable<AuthResult<std::string>> resolve_oauth_token(
    const cred::CredentialKey& key, const GrantAccess& access) {
  if (auto missing = missing_oauth(access)) co_return base::Fail(std::move(*missing));
  std::optional<cred::OAuthTokenSet> set = co_await load_oauth_token_set(*access.store, key);
  if (!set) co_return base::Fail(session_expired(access));
  if (!is_due(*set, *access.clock)) co_return std::move(set->access_token);

  // Declared before the guard so that it is destroyed after it: the mutex outlives its own unlock.
  std::shared_ptr<async::Mutex> mutex = refresh_lock(key);
  async::MutexGuard held = co_await mutex->lock();
  co_await take_in_other_writers(*access.store);
  // The set read before the wait may be stale. If A and B both find the token due, A refreshes
  // first, and B then reads A's new set here and returns without a request.
  set = co_await load_oauth_token_set(*access.store, key);
  if (!set) co_return base::Fail(session_expired(access));
  if (!is_due(*set, *access.clock)) co_return std::move(set->access_token);
  BRELM_INFO(kTarget, "oauth access token expired, attempting refresh",
             {{"source_id", access.source_id}});
  // The guard lives until this coroutine finishes, so the new set has been written, or the write
  // has failed, before the next waiter reads the store.
  co_return co_await refreshed_access_token(key, access, *set);
}

boost::asio::awaitable<AuthResult<std::string>> force_refresh_oauth_token(
    const cred::CredentialKey& key, const GrantAccess& access, std::string rejected) {
  if (auto missing = missing_oauth(access)) co_return base::Fail(std::move(*missing));
  std::shared_ptr<async::Mutex> mutex = refresh_lock(key);
  async::MutexGuard held = co_await mutex->lock();
  co_await take_in_other_writers(*access.store);
  std::optional<cred::OAuthTokenSet> set = co_await load_oauth_token_set(*access.store, key);
  if (!set) co_return base::Fail(session_expired(access));
  // Both conditions are needed. If "A" was rejected and the store holds "B", then "B" is returned,
  // unless it is itself due, in which case it is refreshed too.
  if (set->access_token != rejected && !is_due(*set, *access.clock)) {
    co_return std::move(set->access_token);
  }
  BRELM_INFO(kTarget, "forcing oauth token refresh after auth rejection",
             {{"source_id", access.source_id}});
  co_return co_await refreshed_access_token(key, access, *set);
}

}  // namespace brelm::auth
