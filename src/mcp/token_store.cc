/*
 * Keeps one OAuth token set per MCP server name in a credential store, tied to the url it was
 * issued for. Saving turns the set into JSON, adds the stripped server url beside the token
 * members and replaces the record inside a store callback; loading reads that record back and
 * hands out the set only if the url still matches. Both directions derive the key and strip the
 * url with the same functions, and the comparison depends on that.
 */
#include "mcp/token_store.h"

#include <fmt/format.h>

#include "mcp_client/url.h"

namespace brelm::mcp {
namespace {

using mcp_client::McpError;
template <class T>
using Async = boost::asio::awaitable<T>;

constexpr std::string_view kServerUrl = "server_url";
constexpr std::string_view kClientSecret = "client_secret";

}  // namespace

json::Value TokenSet::to_json() const {
  json::Object out;
  out.insert_or_assign("access_token", json::Value(access_token));
  if (refresh_token) out.insert_or_assign("refresh_token", json::Value(*refresh_token));
  if (expires_at) out.insert_or_assign("expires_at", json::Value(*expires_at));
  if (token_type) out.insert_or_assign("token_type", json::Value(*token_type));
  if (client_id) out.insert_or_assign("client_id", json::Value(*client_id));
  return json::Value(std::move(out));
}

serde::Result<TokenSet> TokenSet::from_json(const json::Value& v) {
  return serde::from_value<TokenSet>(v);
}

cred::CredentialKey mcp_credential_key(std::string_view server) {
  return cred::CredentialKey{std::string(server), cred::CredentialScope::kMcp};
}

// The body does not start until the awaitable is awaited, so the store and both views must still
// be valid then. Absence is a success that holds nothing; errors are left for records that exist
// but cannot be used.
Async<mcp_client::McpResult<std::optional<TokenSet>>> token_store_load(
    cred::CredentialStore& store, std::string_view server, std::string_view server_url) {
  const cred::CredentialKey key = mcp_credential_key(server);
  const std::string bound_to = mcp_client::strip_query_and_fragment(server_url);
  auto record = co_await store.read_record(key);
  if (!record) co_return std::optional<TokenSet>{};
  const auto* grant = std::get_if<cred::GrantRecord>(&*record);
  if (grant == nullptr) {
    co_return base::Fail(McpError::auth(
        fmt::format("credential record '{}' is an api-key, not a grant", key.to_string())));
  }
  // Parsing comes before the url check, so a grant without an access_token is an auth error even
  // when it names no server url.
  auto tokens = TokenSet::from_json(grant->payload);
  if (!tokens) {
    co_return base::Fail(McpError::auth(
        fmt::format("credential record '{}' has unparseable token payload", key.to_string())));
  }
  // from_json also accepts an array payload, which has no members to look up; the null url then
  // makes it count as absent.
  const json::Value* url = grant->payload.is_object() ? grant->payload.find(kServerUrl) : nullptr;
  const std::string* url_text = url != nullptr ? url->if_string() : nullptr;
  // The match is on exact text: paths /mcp and /mcp/ are different servers here.
  if (url_text == nullptr || *url_text != bound_to) co_return std::optional<TokenSet>{};
  co_return std::optional<TokenSet>(std::move(*tokens));
}

Async<mcp_client::McpStatus> token_store_save(cred::CredentialStore& store,
                                              std::string_view server,
                                              std::string_view server_url,
                                              const TokenSet& tokens) {
  json::Value payload = tokens.to_json();
  payload.as_object().insert_or_assign(std::string(kServerUrl),
                                       json::Value(mcp_client::strip_query_and_fragment(server_url)));
  // The merge works on the record the store hands to the callback, so the client secret comes from
  // that record and not from an earlier read.
  cred::RecordUpdate update = [payload = std::move(payload)](
                                  std::optional<cred::CredentialRecord> current)
      -> base::Expected<std::optional<cred::CredentialRecord>> {
    // Copied, not moved, so the captured payload stays whole if the callback runs again.
    json::Value next = payload;
    if (current) {
      if (const auto* grant = std::get_if<cred::GrantRecord>(&*current)) {
        const json::Value* secret =
            grant->payload.is_object() ? grant->payload.find(kClientSecret) : nullptr;
        // Nothing else is carried over: an old refresh_token is gone when the new set has none.
        if (secret != nullptr) next.as_object().insert_or_assign(std::string(kClientSecret), *secret);
      }
    }
    return std::optional<cred::CredentialRecord>(cred::GrantRecord{std::move(next)});
  };
  const cred::CredentialKey key = mcp_credential_key(server);
  auto saved = co_await store.modify_record(key, std::move(update));
  if (!saved) {
    co_return base::Fail(
        McpError::auth(fmt::format("failed to store oauth token: {}", saved.error().message)));
  }
  co_return mcp_client::McpStatus{};
}

}  // namespace brelm::mcp
