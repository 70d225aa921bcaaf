#include "mcp/auth_strategy.h"

#include <fmt/format.h>

#include "log/log.h"
#include "security/env_scrub.h"

namespace brelm::mcp {
namespace {

using mcp_client::McpError;
using mcp_client::McpResult;
template <class T>
using Async = boost::asio::awaitable<T>;

constexpr std::string_view kTarget = "mcp_client::auth";

class NoAuth final : public McpAuthStrategy {
 public:
  Async<McpResult<PreparedAuth>> prepare(cred::CredentialStore&) const override {
    co_return PreparedAuth{PreparedNone{}};
  }
};

// Raw `env` (stdio) or `headers` (HTTP) of an entry without credentials of
// its own: warned about when a name looks secret, then interpolated.
class RawMapAuth final : public McpAuthStrategy {
 public:
  RawMapAuth(TextMap values, bool headers) : values_(std::move(values)), headers_(headers) {}

  Async<McpResult<PreparedAuth>> prepare(cred::CredentialStore&) const override {
    for (const auto& [name, value] : values_) {
      if (!security::looks_secret(name)) continue;
      if (headers_) {
        BRELM_WARN(kTarget,
                   "MCP http headers contain a secret-like value in settings.yaml (raw text). "
                   "This is temporary -- migrate to structured api-key auth.",
                   {{"header", name}});
      } else {
        BRELM_WARN(kTarget,
                   "MCP stdio env contains a secret-like value in settings.yaml (raw text). This "
                   "is temporary -- migrate to structured api-key auth.",
                   {{"env_var", name}});
      }
    }
    TextMap expanded = interpolate_map(values_);
    if (headers_) co_return PreparedAuth{PreparedHeaders{std::move(expanded)}};
    co_return PreparedAuth{PreparedEnvVars{std::move(expanded)}};
  }

 private:
  TextMap values_;
  bool headers_;
};

class ApiKeyAuth final : public McpAuthStrategy {
 public:
  ApiKeyAuth(std::string server, config::McpApiKeyAuth auth)
      : server_(std::move(server)), auth_(std::move(auth)) {}

  Async<McpResult<PreparedAuth>> prepare(cred::CredentialStore& store) const override {
    auto key = co_await read_key(store);
    if (!key) co_return base::Fail(std::move(key).error());
    co_return std::visit(
        [&](const auto& where) -> PreparedAuth {
          using W = std::decay_t<decltype(where)>;
          if constexpr (std::is_same_v<W, config::ApiKeyInEnv>) {
            return PreparedAuth{PreparedEnvVars{{{where.env_name, *key}}}};
          } else if constexpr (std::is_same_v<W, config::ApiKeyInHeader>) {
            return PreparedAuth{PreparedHeaders{{{where.header_name, where.format.render(*key)}}}};
          } else {
            return PreparedAuth{PreparedQuery{{{where.param_name, *key}}}};
          }
        },
        auth_.placement.value);
  }

 private:
  Async<McpResult<std::string>> read_key(cred::CredentialStore& store) const {
    if (auth_.key_from) {
      const cred::CredentialKey record_key{server_, cred::CredentialScope::kMcp};
      const std::string shown = record_key.to_string();
      auto record = co_await store.read_record(record_key);
      if (!record) {
        co_return base::Fail(McpError::auth(fmt::format("credential record '{}' not configured", shown)));
      }
      const auto* api_key = std::get_if<cred::ApiKeyRecord>(&*record);
      if (api_key == nullptr) {
        co_return base::Fail(
            McpError::auth(fmt::format("credential record '{}' is a grant, not an api-key", shown)));
      }
      if (!api_key->key) {
        co_return base::Fail(
            McpError::auth(fmt::format("credential record '{}' has no key value", shown)));
      }
      co_return *api_key->key;
    }
    const cred::CredentialRef ref =
        auth_.key_ref ? cred::CredentialRef{*auth_.key_ref} : cred::derive_key_ref(server_);
    auto value = co_await store.resolve(ref);
    if (!value) {
      co_return base::Fail(McpError::auth(fmt::format("api key '{}' not configured", ref.name)));
    }
    co_return std::move(*value);
  }

  std::string server_;
  config::McpApiKeyAuth auth_;
};

}  // namespace

std::string_view variant_name(const PreparedAuth& prepared) {
  static constexpr std::string_view kNames[] = {"EnvVars", "Headers", "UrlWithQuery", "None"};
  return kNames[prepared.value.index()];
}

mcp_client::McpResult<std::shared_ptr<const McpAuthStrategy>> build_auth_strategy(
    std::string_view server, const config::McpServerConfig& entry,
    std::shared_ptr<const OAuthClients> oauth_clients) {
  using Strategy = std::shared_ptr<const McpAuthStrategy>;
  const auto& auth = entry.common().auth;
  if (auth) {
    if (const auto* key = std::get_if<config::McpApiKeyAuth>(&auth->value)) {
      return Strategy(std::make_shared<ApiKeyAuth>(std::string(server), *key));
    }
  }
  if (const auto* stdio = std::get_if<config::McpStdioConfig>(&entry.value)) {
    if (!auth) {
      if (stdio->env.empty()) return Strategy(std::make_shared<NoAuth>());
      return Strategy(std::make_shared<RawMapAuth>(stdio->env, /*headers=*/false));
    }
    if (std::holds_alternative<config::McpOAuthAuth>(auth->value)) {
      return base::Fail(McpError::config("OAuth auth is not valid for stdio transport"));
    }
    return Strategy(std::make_shared<NoAuth>());
  }
  const auto& http = std::get<config::McpHttpConfig>(entry.value);
  if (!auth) {
    if (!oauth_clients) {
      return base::Fail(McpError::not_implemented(
          "OAuth auto requires OAuth clients -- provide them in the composition root"));
    }
    return base::Fail(McpError::not_implemented("OAuth auto strategy"));
  }
  if (const auto* oauth = std::get_if<config::McpOAuthAuth>(&auth->value)) {
    if (!oauth_clients) {
      return base::Fail(McpError::not_implemented(
          "OAuth auth requires OAuth clients -- provide them in the composition root"));
    }
    if (oauth->grant_type == config::McpGrantType::kClientCredentials && !oauth->client_id) {
      return base::Fail(McpError::config("client_credentials grant requires client_id"));
    }
    return base::Fail(McpError::not_implemented("OAuth strategies"));
  }
  if (http.headers.empty()) return Strategy(std::make_shared<NoAuth>());
  return Strategy(std::make_shared<RawMapAuth>(http.headers, /*headers=*/true));
}

}  // namespace brelm::mcp
