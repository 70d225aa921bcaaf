// Stand-ins for the credentials subsystem, until it lands: an in-memory
// CredentialStore (no environment lookup, no file) and the least form of
// the route credential resolver over any store. Routes go live through them
// in tests; production wiring swaps in the real store and resolver without
// changing the builder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "llm/credential.h"
#include "protocol/credentials.h"

namespace brelm::routes {

namespace cred = protocol::credentials;

// Refreshes OAuth tokens at an issuer. Opaque here: the builder and the
// model-list fetch only hand it to the resolver.
class OAuthTokenExchanger {
 public:
  virtual ~OAuthTokenExchanger() = default;
};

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
cred::CredentialKey user_session_key();
// A route's own record: the route id in the LLM section.
cred::CredentialKey route_record_key(std::string_view route_id);

// Where a route's credential comes from.
struct KeyRefSource {
  std::string ref;
};
struct UserGrantSource {};
struct RouteGrantSource {};
using CredentialSourceSpec = std::variant<KeyRefSource, UserGrantSource, RouteGrantSource>;

// The route's resolver: one source over the store. A key reference that
// the store cannot resolve falls back to the route's own record. Grants
// yield their access token as an OAuth (bearer) credential, keys as plain
// keys. force_refresh() reports that refresh is not implemented until the
// token exchange lands. Thread-safe.
class StoreCredentialResolver final : public llm::CredentialResolver {
 public:
  StoreCredentialResolver(std::string route_id, std::shared_ptr<cred::CredentialStore> store,
                          CredentialSourceSpec source);

  // Remembers the issuer so the real refresh can go there.
  std::shared_ptr<StoreCredentialResolver> with_oauth(
      std::shared_ptr<OAuthTokenExchanger> exchanger, cred::IssuerSnapshot issuer) &&;

  std::string id() const override { return route_id_; }
  boost::asio::awaitable<base::Result<std::optional<llm::ResolvedCredential>, llm::AuthError>>
  resolve() override;
  boost::asio::awaitable<base::Result<llm::ResolvedCredential, llm::AuthError>> force_refresh(
      std::string rejected_secret) override;

  const CredentialSourceSpec& source() const { return source_; }
  const std::optional<cred::IssuerSnapshot>& issuer() const { return issuer_; }

 private:
  std::string route_id_;
  std::shared_ptr<cred::CredentialStore> store_;
  CredentialSourceSpec source_;
  std::shared_ptr<OAuthTokenExchanger> exchanger_;
  std::optional<cred::IssuerSnapshot> issuer_;
};

}  // namespace brelm::routes
