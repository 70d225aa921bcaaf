// Tokens from an OAuth authorization server's token endpoint for MCP
// servers: the three grant requests, the reading of a reply, and
// `resolve_access_token`, which hands out a valid access token and
// refreshes an expired one once per server name, however many callers ask
// at the same time.
//
// Every error is McpError kAuth. Token values never reach a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/sync.h"
#include "base/clock.h"
#include "http/client.h"
#include "json/value.h"
#include "mcp/token_store.h"
#include "mcp_client/transport.h"

namespace brelm::mcp {

using FormParams = std::vector<std::pair<std::string, std::string>>;

// Posts a form to a token endpoint; shared, usable from any thread.
class OAuthTokenExchanger {
 public:
  virtual ~OAuthTokenExchanger() = default;
  // The reply's JSON value (2xx), or "token exchange HTTP error: ...",
  // "token exchange parse error: ..." or "token exchange failed: HTTP
  // <status> <reason>: <body>".
  virtual boost::asio::awaitable<mcp_client::McpResult<json::Value>> post_token(
      std::string url, FormParams params) = 0;
};

struct TokenExchangerOptions {
  http::TlsTrust tls;  // usually http::tls_policy::snapshot()
  std::chrono::milliseconds timeout{30'000};  // the whole request
  std::uint64_t max_reply_bytes = 1024 * 1024;
  // Empty: a redirect is returned as it is, not followed.
  http::RedirectPolicy redirect_policy{};
};

class DefaultTokenExchanger final : public OAuthTokenExchanger {
 public:
  static mcp_client::McpResult<std::shared_ptr<DefaultTokenExchanger>> create(
      boost::asio::any_io_executor executor, TokenExchangerOptions options);

  boost::asio::awaitable<mcp_client::McpResult<json::Value>> post_token(
      std::string url, FormParams params) override;

 private:
  DefaultTokenExchanger(std::shared_ptr<http::Client> client, TokenExchangerOptions options)
      : client_(std::move(client)), options_(std::move(options)) {}
  std::shared_ptr<http::Client> client_;
  TokenExchangerOptions options_;
};

struct TokenResponse {
  std::optional<std::uint64_t> expires_at;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
};

// "token response missing access_token" unless `reply` is an object with a
// string "access_token". A non-negative integer "expires_in" gives
// expires_at = now + expires_in (saturating); other members of the wrong
// type are ignored.
mcp_client::McpResult<TokenResponse> parse_token_response(const json::Value& reply,
                                                          const base::Clock& clock);

TokenSet token_set_from(const TokenResponse& reply);

// Whether a token expiring at `expires_at` is due: within 60 s of now.
bool token_expired(const TokenSet& tokens, const base::Clock& clock);

boost::asio::awaitable<mcp_client::McpResult<TokenResponse>> exchange_authorization_code(
    OAuthTokenExchanger& exchanger, std::string token_url, std::string code,
    std::string redirect_uri, std::string client_id, std::string code_verifier,
    std::optional<std::string> client_secret, const base::Clock& clock);

boost::asio::awaitable<mcp_client::McpResult<TokenResponse>> exchange_client_credentials(
    OAuthTokenExchanger& exchanger, std::string token_url, std::string client_id,
    std::string client_secret, std::optional<std::string> scope, const base::Clock& clock);

// The refresh-token grant.
boost::asio::awaitable<mcp_client::McpResult<TokenResponse>> token_exchange(
    OAuthTokenExchanger& exchanger, std::string token_url, std::string refresh_token,
    std::string client_id, std::optional<std::string> client_secret, const base::Clock& clock);

// One async mutex per server name for the life of the process, guarding
// refreshes only: a refresh token spent by one caller must not be spent
// again by another.
std::shared_ptr<async::Mutex> refresh_lock(const std::string& server);

// Where the tokens of one MCP server live and come from.
struct TokenSource {
  std::string server;      // the credential key's id and the refresh lock's name
  std::string server_url;  // the entry's url: sets issued for another are not used
  std::string token_url;
  std::string client_id;
  std::optional<std::string> client_secret;
};

// A valid access token of the server: the stored one while it is not due
// (no lock taken), else one refreshed under the server's refresh lock,
// after loading again (another caller may have refreshed meanwhile). Fails
// with "oauth token not configured for '<server>'" or "oauth token expired
// for '<server>' and no refresh token -- re-auth required", or with the
// error of the exchange or the store (a token that could not be saved is
// not handed out).
boost::asio::awaitable<mcp_client::McpResult<std::string>> resolve_access_token(
    cred::CredentialStore& store, OAuthTokenExchanger& exchanger, TokenSource source,
    const base::Clock& clock);

}  // namespace brelm::mcp
