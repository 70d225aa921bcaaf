/*
 * Holds API keys and credential records in two independent sorted maps, with each access made
 * under the one mutex. The coroutine methods contain no co_await, so the lock is never held across
 * a suspension, and lookups hand out copies made while it is held. The mutex is not recursive, so
 * code that already holds it must not call a method that locks it again.
 */
#include "routes/memory_credential_store.h"

namespace brelm::routes {

using Async = cred::CredentialStore::Async<void>;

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
  // No lock is taken here because put_key takes it.
  put_key(ref.name, std::move(secret));
  co_return base::Status{};
}

MemoryCredentialStore::Async<base::Status> MemoryCredentialStore::unset(
    const cred::CredentialRef& ref) {
  std::lock_guard lock(mu_);
  // Erasing an absent name does nothing, so unset succeeds either way.
  keys_.erase(ref.name);
  co_return base::Status{};
}

MemoryCredentialStore::Async<std::vector<std::string>> MemoryCredentialStore::list_api_keys() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Only the names are handed out, in the map's ascending order.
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
  // Any record that is not a GrantRecord is reported as an API key.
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

// One lock spans read, update and write, so no other change can slip in between. The update
// callback therefore runs with the mutex held and must not call back into this store.
MemoryCredentialStore::Async<base::Expected<std::optional<cred::CredentialRecord>>>
MemoryCredentialStore::modify_record(const cred::CredentialKey& key, cred::RecordUpdate update) {
  std::lock_guard lock(mu_);
  std::optional<cred::CredentialRecord> current;
  if (auto it = records_.find(key); it != records_.end()) current = it->second;
  auto next = update(std::move(current));
  // An error from update leaves the stored record as it was.
  if (!next) co_return base::Fail(std::move(next).error());
  if (*next) {
    records_.insert_or_assign(key, **next);
  } else {
    // Success with an empty optional means delete; if no record existed, nothing changes.
    records_.erase(key);
  }
  // The map received a copy above, so the value can be moved out; after an erase the caller gets
  // an empty optional.
  co_return std::move(*next);
}

MemoryCredentialStore::Async<base::Status> MemoryCredentialStore::delete_record(
    const cred::CredentialKey& key) {
  std::lock_guard lock(mu_);
  records_.erase(key);
  co_return base::Status{};
}

}  // namespace brelm::routes
