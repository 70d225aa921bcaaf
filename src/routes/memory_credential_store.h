// An in-memory CredentialStore (no environment lookup, no file): the test
// double of the credential file store (auth/file_store.h). Also names the
// credential types routes use from the auth component.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "auth/oauth_token.h"
#include "auth/store_resolver.h"
#include "auth/token_exchange.h"
#include "llm/credential.h"
#include "protocol/credentials.h"

namespace brelm::routes {

namespace cred = protocol::credentials;

using auth::OAuthTokenExchanger;
using auth::StoreCredentialResolver;

// Thread-safe: one mutex around two maps.
class MemoryCredentialStore final : public cred::CredentialStore {
 public:
  Async<std::optional<std::string>> resolve(const cred::CredentialRef& ref) override;
  Async<std::optional<cred::CredentialSource>> describe(const cred::CredentialRef& ref) override;
  Async<base::Status> set(const cred::CredentialRef& ref, std::string secret) override;
  Async<base::Status> unset(const cred::CredentialRef& ref) override;
  Async<std::vector<std::string>> list_api_keys() override;
  Async<std::optional<cred::CredentialRecord>> read_record(const cred::CredentialKey& key) override;
  Async<std::optional<cred::CredentialKind>> describe_record(const cred::CredentialKey& key) override;
  Async<std::vector<cred::CredentialRecordInfo>> list_records() override;
  Async<base::Expected<std::optional<cred::CredentialRecord>>> modify_record(
      const cred::CredentialKey& key, cred::RecordUpdate update) override;
  Async<base::Status> delete_record(const cred::CredentialKey& key) override;

  // Synchronous seeding for start-up code and tests.
  void put_key(std::string ref, std::string secret);
  void put_record(cred::CredentialKey key, cred::CredentialRecord record);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> keys_;
  std::map<cred::CredentialKey, cred::CredentialRecord> records_;
};

// The user's sign-in grant record: "session" in the user section.
inline cred::CredentialKey user_session_key() { return auth::user_grant_key(); }
// A route's own record: the route id in the LLM section.
inline cred::CredentialKey route_record_key(std::string_view route_id) {
  return {std::string(route_id), cred::CredentialScope::kLlm};
}

}  // namespace brelm::routes
