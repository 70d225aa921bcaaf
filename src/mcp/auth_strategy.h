// How a configured MCP server authenticates: one strategy per server,
// chosen once from its entry when its supervisor is made, and asked before
// every connect and after every 401 for what it can supply now
// (environment variables, headers, query parameters, or nothing).
//
// Strategies hold copies of their configuration and no other state, so
// `prepare` may run any number of times, also concurrently; every call
// reads the credential store again. Credentials are never logged, and no
// rendering of a prepared outcome shows a value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "config/mcp.h"
#include "mcp/discovery.h"
#include "mcp/server_env.h"
#include "mcp/token_exchange.h"
#include "mcp_client/transport.h"
#include "protocol/credentials.h"

namespace brelm::mcp {

namespace cred = protocol::credentials;

// Variables for a stdio child, applied over its configured environment.
struct PreparedEnvVars {
  TextMap vars;
};
// Request headers, applied over the configured ones.
struct PreparedHeaders {
  TextMap headers;
};
// Query parameters appended to the server URL.
struct PreparedQuery {
  TextMap params;
};
enum class GrantFlow : std::uint8_t { kAuthorizationCode, kClientCredentials };

// No usable OAuth token: what the interactive sign-in needs. Holds no
// secret.
struct OAuthFlowConfig {
  std::string server_name;
  std::string server_url;
  GrantFlow grant_flow = GrantFlow::kAuthorizationCode;
  std::optional<std::string> client_id;
  std::optional<std::string> scope;
  std::optional<std::string> callback_url;
  std::optional<std::string> resource_metadata;  // the last 401's hint, set by the caller
  friend bool operator==(const OAuthFlowConfig&, const OAuthFlowConfig&) = default;
};
// Nothing to apply.
struct PreparedNone {};

struct PreparedAuth {
  std::variant<PreparedEnvVars, PreparedHeaders, PreparedQuery, OAuthFlowConfig, PreparedNone>
      value;
};

// "EnvVars", "Headers", "UrlWithQuery", "OAuthFlow" or "None": what error
// texts quote
// ("re-auth did not produce headers (resolved: Headers)"); values never
// appear.
std::string_view variant_name(const PreparedAuth& prepared);

class McpAuthStrategy {
 public:
  virtual ~McpAuthStrategy() = default;
  // What to apply now. The store is borrowed for the call.
  virtual boost::asio::awaitable<mcp_client::McpResult<PreparedAuth>> prepare(
      cred::CredentialStore& store) const = 0;
};

// The token-endpoint and discovery clients the OAuth strategies need;
// supplied by the composition root.
struct OAuthClients {
  std::shared_ptr<OAuthTokenExchanger> exchanger;
  std::shared_ptr<DiscoveryClient> discovery;
  std::shared_ptr<const base::Clock> clock = base::real_clock();
};

// The strategy for one entry. An HTTP entry without `auth` is an OAuth
// server by default; without OAuth clients that is the not-implemented
// error "OAuth auto requires OAuth clients -- provide them in the
// composition root". Performs no I/O.
mcp_client::McpResult<std::shared_ptr<const McpAuthStrategy>> build_auth_strategy(
    std::string_view server, const config::McpServerConfig& entry,
    std::shared_ptr<const OAuthClients> oauth_clients);

}  // namespace brelm::mcp
