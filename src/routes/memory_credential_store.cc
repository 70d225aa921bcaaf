#include "routes/memory_credential_store.h"

namespace brelm::routes {

using Async = cred::CredentialStore::Async<void>;

cred::CredentialKey user_session_key() { return {"session", cred::CredentialScope::kUser}; }
cred::CredentialKey route_record_key(std::string_view route_id) {
  return {std::string(route_id), cred::CredentialScope::kLlm};
}

void MemoryCredentialStore::put_key(std::string ref, std::string secret) {
  std::lock_guard lock(mu_);
  keys_.insert_or_assign(std::move(ref), std::move(secret));
}

void MemoryCredentialStore::put_record(cred::CredentialKey key, cred::CredentialRecord record) {
  std::lock_guard lock(mu_);
  records_.insert_or_assign(std::move(key), std::move(record));
}

MemoryCredentialStore::Async<std::optional<std::string>> MemoryCredentialStore::resolve(
    const cred::CredentialRef& ref) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(ref.name);
  if (it == keys_.end()) co_return std::nullopt;
  co_return it->second;
}

MemoryCredentialStore::Async<std::optional<cred::CredentialSource>> MemoryCredentialStore::describe(
    const cred::CredentialRef& ref) {
  std::lock_guard lock(mu_);
  if (keys_.count(ref.name)) co_return cred::CredentialSource::kStore;
  co_return std::nullopt;
}

MemoryCredentialStore::Async<base::Status> MemoryCredentialStore::set(const cred::CredentialRef& ref,
                                                                      std::string secret) {
  put_key(ref.name, std::move(secret));
  co_return base::Status{};
}

MemoryCredentialStore::Async<base::Status> MemoryCredentialStore::unset(
    const cred::CredentialRef& ref) {
  std::lock_guard lock(mu_);
  keys_.erase(ref.name);
  co_return base::Status{};
}

MemoryCredentialStore::Async<std::vector<std::string>> MemoryCredentialStore::list_api_keys() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, secret] : keys_) out.push_back(name);
  co_return out;
}

MemoryCredentialStore::Async<std::optional<cred::CredentialRecord>>
MemoryCredentialStore::read_record(const cred::CredentialKey& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) co_return std::nullopt;
  co_return it->second;
}

MemoryCredentialStore::Async<std::optional<cred::CredentialKind>>
MemoryCredentialStore::describe_record(const cred::CredentialKey& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) co_return std::nullopt;
  co_return std::holds_alternative<cred::GrantRecord>(it->second) ? cred::CredentialKind::kGrant
                                                                  : cred::CredentialKind::kApiKey;
}

MemoryCredentialStore::Async<std::vector<cred::CredentialRecordInfo>>
MemoryCredentialStore::list_records() {
  std::lock_guard lock(mu_);
  std::vector<cred::CredentialRecordInfo> out;
  for (const auto& [key, record] : records_) {
    out.push_back({key, std::holds_alternative<cred::GrantRecord>(record)
                            ? cred::CredentialKind::kGrant
                            : cred::CredentialKind::kApiKey});
  }
  co_return out;
}

MemoryCredentialStore::Async<base::Expected<std::optional<cred::CredentialRecord>>>
MemoryCredentialStore::modify_record(const cred::CredentialKey& key, cred::RecordUpdate update) {
  std::lock_guard lock(mu_);
  std::optional<cred::CredentialRecord> current;
  if (auto it = records_.find(key); it != records_.end()) current = it->second;
  auto next = update(std::move(current));
  if (!next) co_return base::Fail(std::move(next).error());
  if (*next) {
    records_.insert_or_assign(key, **next);
  } else {
    records_.erase(key);
  }
  co_return std::move(*next);
}

MemoryCredentialStore::Async<base::Status> MemoryCredentialStore::delete_record(
    const cred::CredentialKey& key) {
  std::lock_guard lock(mu_);
  records_.erase(key);
  co_return base::Status{};
}

StoreCredentialResolver::StoreCredentialResolver(std::string route_id,
                                                 std::shared_ptr<cred::CredentialStore> store,
                                                 CredentialSourceSpec source)
    : route_id_(std::move(route_id)), store_(std::move(store)), source_(std::move(source)) {}

std::shared_ptr<StoreCredentialResolver> StoreCredentialResolver::with_oauth(
    std::shared_ptr<OAuthTokenExchanger> exchanger, cred::IssuerSnapshot issuer) && {
  exchanger_ = std::move(exchanger);
  issuer_ = std::move(issuer);
  return std::make_shared<StoreCredentialResolver>(std::move(*this));
}

namespace {

std::optional<llm::ResolvedCredential> from_record(const std::optional<cred::CredentialRecord>& r) {
  if (!r) return std::nullopt;
  if (const auto* grant = std::get_if<cred::GrantRecord>(&*r)) {
    return llm::ResolvedCredential{grant->tokens.access_token, true};
  }
  const auto& key = std::get<cred::ApiKeyRecord>(*r);
  if (key.secret.empty()) return std::nullopt;
  return llm::ResolvedCredential{key.secret, false};
}

}  // namespace

// Arguments of awaited calls are named locals: GCC 12 mishandles the
// lifetime of temporaries inside a co_await expression.
boost::asio::awaitable<base::Result<std::optional<llm::ResolvedCredential>, llm::AuthError>>
StoreCredentialResolver::resolve() {
  using Out = base::Result<std::optional<llm::ResolvedCredential>, llm::AuthError>;
  const cred::CredentialKey own_key = route_record_key(route_id_);
  if (const auto* key = std::get_if<KeyRefSource>(&source_)) {
    const cred::CredentialRef ref{key->ref};
    std::optional<std::string> secret = co_await store_->resolve(ref);
    if (secret) {
      Out out(llm::ResolvedCredential{*secret, false});
      co_return out;
    }
    std::optional<cred::CredentialRecord> own = co_await store_->read_record(own_key);
    Out out(from_record(own));
    co_return out;
  }
  std::optional<cred::CredentialRecord> own = co_await store_->read_record(own_key);
  if (std::holds_alternative<UserGrantSource>(source_) && !from_record(own)) {
    const cred::CredentialKey session_key = user_session_key();
    std::optional<cred::CredentialRecord> session = co_await store_->read_record(session_key);
    std::optional<llm::ResolvedCredential> grant;
    if (session && std::holds_alternative<cred::GrantRecord>(*session)) grant = from_record(session);
    Out out(std::move(grant));
    co_return out;
  }
  Out out(from_record(own));
  co_return out;
}

boost::asio::awaitable<base::Result<llm::ResolvedCredential, llm::AuthError>>
StoreCredentialResolver::force_refresh(std::string /*rejected_secret*/) {
  co_return base::Fail(llm::AuthError{llm::AuthError::Kind::kRefreshUnsupported, route_id_, {}});
}

}  // namespace brelm::routes
