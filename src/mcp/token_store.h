// The stored OAuth token set of an MCP server: a grant record under the
// credential key "mcp/<server name>" (one set per name, whatever scope the
// entry comes from).
//
// A saved payload also names the server it was issued for ("server_url":
// the entry's url without query and fragment), and loading treats a set
// issued for another url as absent, so that a project server named like a
// user server never receives the user's token. A "client_secret" member
// already in the record (the client-credentials secret) survives a save.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "mcp_client/transport.h"
#include "protocol/credentials.h"
#include "serde/serde.h"

namespace brelm::mcp {

namespace cred = protocol::credentials;

struct TokenSet {
  std::string access_token{};
  std::optional<std::string> refresh_token{};
  std::optional<std::uint64_t> expires_at{};  // Unix seconds; absent: never expires
  std::optional<std::string> token_type{};
  std::optional<std::string> client_id{};

  // The present members only, keys in byte order.
  json::Value to_json() const;
  static serde::Result<TokenSet> from_json(const json::Value& v);
  friend bool operator==(const TokenSet&, const TokenSet&) = default;
};

// kMcp, id = the server name as configured.
cred::CredentialKey mcp_credential_key(std::string_view server);

// The set stored for `server` when it was issued for `server_url` (compared
// without query and fragment), else nothing. An api-key record or an
// unreadable payload is an auth error.
boost::asio::awaitable<mcp_client::McpResult<std::optional<TokenSet>>> token_store_load(
    cred::CredentialStore& store, std::string_view server, std::string_view server_url);

// Replaces whatever record `server` has by a grant holding `tokens` and the
// server url, keeping a stored "client_secret".
boost::asio::awaitable<mcp_client::McpStatus> token_store_save(cred::CredentialStore& store,
                                                               std::string_view server,
                                                               std::string_view server_url,
                                                               const TokenSet& tokens);

}  // namespace brelm::mcp

namespace brelm::serde {

template <>
struct Describe<mcp::TokenSet> {
  using T = mcp::TokenSet;
  static constexpr RecordOpts record{.name = "TokenSet"};
  static constexpr auto fields = serde::Fields{
      field("access_token", &T::access_token), field("refresh_token", &T::refresh_token),
      field("expires_at", &T::expires_at),     field("token_type", &T::token_type),
      field("client_id", &T::client_id),
  };
};

}  // namespace brelm::serde
