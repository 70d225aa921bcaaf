// How the system names secrets and carries OAuth tokens, independently of
// where they are stored.
//
//   CredentialRef    an API key named like an environment variable
//                    ("OPENAI_API_KEY"); the store reads the variable of that
//                    name first, then its own records
//   CredentialKey    a stored record (an API key or a sign-in grant) named by
//                    scope and id; text form "scope/id" ("mcp/github")
//   OAuthTokenSet    an access token with its refresh token, expiry and
//                    issuer: what a grant record stores and what clients hand
//                    over when they store a sign-in
//   CredentialStore  the store's interface (implemented by the credentials
//                    component over the credential file)
//
// Secrets (API keys, tokens) never appear in a debug or log rendering: the
// fmt formatters below print "<redacted>" in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/core.h>

#include "base/clock.h"
#include "base/error.h"
#include "json/value.h"
#include "serde/serde.h"

namespace brelm::protocol::credentials {

enum class CredentialScope : uint8_t { kUser, kLlm, kMcp, kApp };

std::string_view scope_name(CredentialScope s);

struct CredentialKey {
  std::string id;
  CredentialScope scope = CredentialScope::kUser;

  // "scope/id".
  std::string to_string() const;
  friend bool operator==(const CredentialKey&, const CredentialKey&) = default;
  friend auto operator<=>(const CredentialKey&, const CredentialKey&) = default;
};

// A reference name; written in JSON as the bare string.
struct CredentialRef {
  std::string name;

  const std::string& to_string() const { return name; }
  friend bool operator==(const CredentialRef&, const CredentialRef&) = default;
  friend auto operator<=>(const CredentialRef&, const CredentialRef&) = default;
};

// The `kind` tag of a stored record.
enum class CredentialKind : uint8_t { kApiKey, kGrant };

struct CredentialRecordInfo {
  CredentialKey key;
  CredentialKind kind = CredentialKind::kApiKey;
  friend bool operator==(const CredentialRecordInfo&, const CredentialRecordInfo&) = default;
};

// How an LLM route authenticates. Wire spellings "api_key_env",
// "user_grant", "provider_oauth"; display names in messages below.
enum class AuthStrategyKind : uint8_t { kApiKeyEnv, kUserGrant, kProviderOAuth };

// "ApiKeyEnv", "UserGrant", "ProviderOAuth".
std::string_view display_name(AuthStrategyKind k);

// The token endpoint and client that issued a token, so that a refresh goes
// back to the same place.
struct IssuerSnapshot {
  std::string token_url;
  std::string client_id;
  friend bool operator==(const IssuerSnapshot&, const IssuerSnapshot&) = default;
};

// The JSON form of a token set as clients and grant records hold it.
// `expires_in` (seconds from now) is read, never written.
struct OAuthTokenSetWire {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_at;
  std::optional<std::string> token_type;
  std::optional<IssuerSnapshot> issuer;
  std::optional<uint64_t> expires_in;
  friend bool operator==(const OAuthTokenSetWire&, const OAuthTokenSetWire&) = default;
};

struct OAuthTokenSet {
  std::optional<uint64_t> expires_at;  // Unix seconds
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<IssuerSnapshot> issuer;

  // {"access_token",...} with absent fields left out; keys in byte order.
  json::Value to_json() const;
  // Reads the wire form (an object, or an array of its six values). With no
  // `expires_at`, an `expires_in` counts from `clock`'s current time; the sum
  // saturates at the largest count, and a clock before 1970 leaves the
  // expiry absent.
  static serde::Result<OAuthTokenSet> from_json(const json::Value& v, const base::Clock& clock);
  static serde::Result<OAuthTokenSet> from_json(const json::Value& v);
  // The wire form as read: `expires_at`, else `expires_in` counted from
  // `clock`'s current time, as above.
  static OAuthTokenSet from_wire(OAuthTokenSetWire w, const base::Clock& clock);

  friend bool operator==(const OAuthTokenSet&, const OAuthTokenSet&) = default;
};

// The reference under which a route's API key is looked up: the id fully
// upper-cased ("ß" becomes "SS"), every character that is not an ASCII
// letter or digit replaced by "_", then "_API_KEY".
CredentialRef derive_key_ref(std::string_view route_id);

// A record id: a lower-case ASCII letter, then lower-case letters, digits
// and "-".
bool is_valid_key_id(std::string_view id);

// A reference name: an ASCII letter or "_", then letters, digits and "_".
bool is_valid_ref_name(std::string_view name);

// ---- the store's interface ------------------------------------------------------

// Where a reference resolves from.
enum class CredentialSource : uint8_t { kEnv, kStore };

// A stored record: an API key (with the environment variables that go with
// it), or a sign-in grant.
struct ApiKeyRecord {
  std::optional<std::string> key;                         // absent: no key
  std::optional<std::map<std::string, std::string>> env;  // absent differs from empty
  friend bool operator==(const ApiKeyRecord&, const ApiKeyRecord&) = default;
};
// The payload is kept as the free JSON value it was stored as, so that
// members a token set does not know (an MCP grant's client id and secret)
// survive every rewrite; an LLM grant holds OAuthTokenSet::to_json().
struct GrantRecord {
  json::Value payload;
  friend bool operator==(const GrantRecord&, const GrantRecord&) = default;
};
using CredentialRecord = std::variant<ApiKeyRecord, GrantRecord>;

// An update of `modify_record`: given the stored record (nullopt when there
// is none), the record to store (nullopt: delete it), or an error that
// leaves the store unchanged.
using RecordUpdate = std::function<base::Expected<std::optional<CredentialRecord>>(
    std::optional<CredentialRecord> current)>;

// Shared by reference counting and used from many tasks at once; an
// implementation serialises its own writes and lets reads run concurrently.
class CredentialStore {
 public:
  template <class T>
  using Async = boost::asio::awaitable<T>;

  virtual ~CredentialStore() = default;

  virtual Async<std::optional<std::string>> resolve(const CredentialRef& ref) = 0;
  virtual Async<std::optional<CredentialSource>> describe(const CredentialRef& ref) = 0;
  virtual Async<base::Status> set(const CredentialRef& ref, std::string secret) = 0;
  virtual Async<base::Status> unset(const CredentialRef& ref) = 0;
  // Ascending order.
  virtual Async<std::vector<std::string>> list_api_keys() = 0;
  virtual Async<std::optional<CredentialRecord>> read_record(const CredentialKey& key) = 0;
  virtual Async<std::optional<CredentialKind>> describe_record(const CredentialKey& key) = 0;
  virtual Async<std::vector<CredentialRecordInfo>> list_records() = 0;
  virtual Async<base::Expected<std::optional<CredentialRecord>>> modify_record(
      const CredentialKey& key, RecordUpdate update) = 0;
  virtual Async<base::Status> delete_record(const CredentialKey& key) = 0;
};

}  // namespace brelm::protocol::credentials

namespace brelm::serde {

template <>
struct Describe<protocol::credentials::CredentialScope> {
  static constexpr EnumOpts enumeration{.name = "CredentialScope"};
  static constexpr std::array variants = {Variant{"user"}, Variant{"llm"}, Variant{"mcp"},
                                          Variant{"app"}};
};
template <>
struct Describe<protocol::credentials::CredentialKind> {
  static constexpr EnumOpts enumeration{.name = "CredentialKind"};
  static constexpr std::array variants = {Variant{"api-key"}, Variant{"grant"}};
};
template <>
struct Describe<protocol::credentials::AuthStrategyKind> {
  static constexpr EnumOpts enumeration{.name = "AuthStrategyKind"};
  static constexpr std::array variants = {Variant{"api_key_env"}, Variant{"user_grant"},
                                          Variant{"provider_oauth"}};
};
template <>
struct Describe<protocol::credentials::CredentialKey> {
  using T = protocol::credentials::CredentialKey;
  static constexpr RecordOpts record{.name = "CredentialKey"};
  static constexpr auto fields = serde::Fields{field("scope", &T::scope), field("id", &T::id)};
};
template <>
struct Codec<protocol::credentials::CredentialRef> {
  static constexpr std::string_view expected = "a string";
  template <class S>
  static Status read(S& s, protocol::credentials::CredentialRef& out) {
    return s.read_string(out.name, expected);
  }
  template <class W>
  static void write(W& w, const protocol::credentials::CredentialRef& v) {
    w.string(v.name);
  }
};
template <>
struct Describe<protocol::credentials::CredentialRecordInfo> {
  using T = protocol::credentials::CredentialRecordInfo;
  static constexpr RecordOpts record{.name = "CredentialRecordInfo"};
  static constexpr auto fields =
      serde::Fields{field("key", &T::key).flattened(), field("kind", &T::kind)};
};
template <>
struct Describe<protocol::credentials::IssuerSnapshot> {
  using T = protocol::credentials::IssuerSnapshot;
  static constexpr RecordOpts record{.name = "IssuerSnapshot"};
  static constexpr auto fields =
      serde::Fields{field("token_url", &T::token_url), field("client_id", &T::client_id)};
};
template <>
struct Describe<protocol::credentials::OAuthTokenSetWire> {
  using T = protocol::credentials::OAuthTokenSetWire;
  static constexpr RecordOpts record{.name = "OAuthTokenSetWire"};
  static constexpr auto fields = serde::Fields{
      field("access_token", &T::access_token),
      field("refresh_token", &T::refresh_token),
      field("expires_at", &T::expires_at),
      field("token_type", &T::token_type),
      field("issuer", &T::issuer),
      field("expires_in", &T::expires_in),
  };
};

}  // namespace brelm::serde

// Debug and log renderings: secrets are never shown.
namespace brelm::protocol::credentials {
std::ostream& operator<<(std::ostream& os, const OAuthTokenSet& t);
std::ostream& operator<<(std::ostream& os, const ApiKeyRecord& r);
std::ostream& operator<<(std::ostream& os, const GrantRecord& r);
}  // namespace brelm::protocol::credentials

// Defined in credentials.cc, so that includers do not expand them.
template <>
struct fmt::formatter<brelm::protocol::credentials::OAuthTokenSet> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const brelm::protocol::credentials::OAuthTokenSet& t,
                                       fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<brelm::protocol::credentials::ApiKeyRecord> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const brelm::protocol::credentials::ApiKeyRecord& r,
                                       fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<brelm::protocol::credentials::GrantRecord> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const brelm::protocol::credentials::GrantRecord& r,
                                       fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<brelm::protocol::credentials::CredentialKey> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const brelm::protocol::credentials::CredentialKey& k,
                                       fmt::format_context& ctx) const;
};
