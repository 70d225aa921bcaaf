/*
 * Decides how an MCP server entry authenticates and produces the outcome: environment variables,
 * headers, query parameters, or the configuration of an interactive OAuth flow.
 * `build_auth_strategy` validates the entry and picks a strategy object; its `prepare` then does
 * the work that may need the credential store, discovery or a token request. The OAuth strategies
 * share `OAuthTarget` and differ mainly in what happens without a usable token: client credentials
 * are exchanged for a new one, while the other two hand back a flow for the caller to run.
 */
#include "mcp/auth_strategy.h"

#include <fmt/format.h>

#include "log/log.h"
#include "mcp/redact.h"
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
      // Judged by name alone, so the warning also fires when the value is just a placeholder to be
      // interpolated. The log field carries the name, not the value.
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
  // True for HTTP headers, false for a stdio environment; selects both the warning and the kind of
  // result.
  bool headers_;
};

// Reads the key from the store on every `prepare`, so a changed key is picked up without
// rebuilding the strategy, and puts it where the entry's placement says.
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
          // A new placement type needs a branch of its own: the final else treats whatever is
          // neither env nor header as a query parameter.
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
    // `key_from` wins over `key_ref`. Once it is set there is no fallback: a missing record, a
    // grant or a record without a key value each ends in an auth error.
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
    // Without an explicit reference, the name to look up is derived from the server's name.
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


// Wraps a token as a header result: the token `abc` becomes `Authorization: Bearer abc`.
PreparedAuth bearer(std::string_view token) {
  return PreparedAuth{PreparedHeaders{{{"Authorization", fmt::format("Bearer {}", token)}}}};
}

// Where an OAuth server entry gets its tokens.
struct OAuthTarget {
  std::string server;
  std::string url;
  // Must be set for OAuthClientCredentials and OAuthPreRegistered, which dereference it untested;
  // `build_auth_strategy` picks them only when it is. OAuthAuto works without it.
  std::optional<std::string> client_id;
  std::optional<std::string> scope;
  std::optional<std::string> callback_url;
  // Not null: `build_auth_strategy` returns an error rather than build an OAuth strategy without
  // clients.
  std::shared_ptr<const OAuthClients> clients;

  // Describes an interactive login without starting it. The grant is fixed to the authorization
  // code, so OAuthClientCredentials does not use this.
  OAuthFlowConfig flow() const {
    return OAuthFlowConfig{server, url, GrantFlow::kAuthorizationCode, client_id, scope,
                           callback_url, std::nullopt};
  }
  // The token endpoint, or nullopt when discovery names none.
  Async<McpResult<std::optional<std::string>>> token_endpoint() const {
    // Callers have two layers to test before writing `**endpoint`: the outer one is a failed
    // discovery, the inner one a discovery that succeeded but named no endpoint.
    auto found = co_await discover(*clients->discovery, url);
    if (!found) co_return base::Fail(std::move(found).error());
    co_return std::move(found->metadata.token_endpoint);
  }
};

// Errors after which a client-credentials server exchanges anew: such
// grants rarely carry a refresh token, and a refused refresh is no reason
// to stop using the client's own credentials.
bool calls_for_new_exchange(const McpError& e) {
  if (e.kind != McpError::Kind::kAuth) return false;
  // The choice rests on the wording of the error, so rewording these messages where they are made
  // changes which failures lead to a new exchange. `rfind(x, 0) == 0` is a prefix test: a text
  // starting "token exchange " matches, one that merely contains it later does not.
  const std::string& d = e.detail;
  return d.find("not configured") != std::string::npos ||
         (d.rfind("oauth token expired for ", 0) == 0 &&
          d.find("no refresh token") != std::string::npos) ||
         d.rfind("token exchange ", 0) == 0 || d == "token response missing access_token";
}

// Works without a user: it takes the stored token if that can be used or refreshed, and otherwise
// exchanges the client's id and secret for a new one. Having no interactive fallback, it reports a
// missing endpoint or secret as an error.
class OAuthClientCredentials final : public McpAuthStrategy {
 public:
  explicit OAuthClientCredentials(OAuthTarget t) : t_(std::move(t)) {}

  Async<McpResult<PreparedAuth>> prepare(cred::CredentialStore& store) const override {
    auto endpoint = co_await t_.token_endpoint();
    if (!endpoint) co_return base::Fail(std::move(endpoint).error());
    if (!*endpoint) {
      co_return base::Fail(McpError::auth(
          fmt::format("discovery for '{}' did not return a token_endpoint", t_.server)));
    }
    const cred::CredentialKey key = mcp_credential_key(t_.server);
    auto record = co_await store.read_record(key);
    if (!record) {
      co_return base::Fail(
          McpError::auth(fmt::format("oauth client_secret not configured for '{}'", t_.server)));
    }
    const auto* grant = std::get_if<cred::GrantRecord>(&*record);
    if (grant == nullptr) {
      co_return base::Fail(McpError::auth(
          fmt::format("credential record '{}' is an api-key, not a grant", key.to_string())));
    }
    // Also settles that the payload is an object for the `access_token` lookup further down: any
    // other payload gives a null secret and returns here.
    const json::Value* secret =
        grant->payload.is_object() ? grant->payload.find("client_secret") : nullptr;
    if (secret == nullptr || !secret->is_string()) {
      co_return base::Fail(
          McpError::auth(fmt::format("oauth grant for '{}' missing client_secret", t_.server)));
    }
    const std::string client_secret = secret->as_string();
    // A record holding only the secret has no token yet; one issued for
    // another url counts as none either.
    bool have_token = grant->payload.find("access_token") != nullptr;
    if (have_token) {
      auto stored = co_await token_store_load(store, t_.server, t_.url);
      if (!stored) co_return base::Fail(std::move(stored).error());
      have_token = stored->has_value();
    }
    if (have_token) {
      TokenSource source{t_.server, t_.url, **endpoint, *t_.client_id, client_secret};
      auto token =
          co_await resolve_access_token(store, *t_.clients->exchanger, std::move(source),
                                        *t_.clients->clock);
      if (token) co_return bearer(*token);
      // Errors that `calls_for_new_exchange` recognizes fall through to the exchange below.
      // Others, including each one that is not of the auth kind, go back to the caller, since new
      // credentials would not be the answer to them.
      if (!calls_for_new_exchange(token.error())) co_return base::Fail(std::move(token).error());
    }
    BRELM_INFO(kTarget, "no stored M2M token \u2014 exchanging client_credentials",
               {{"server", t_.server}});
    auto reply = co_await exchange_client_credentials(*t_.clients->exchanger, **endpoint,
                                                      *t_.client_id, client_secret, t_.scope,
                                                      *t_.clients->clock);
    if (!reply) co_return base::Fail(std::move(reply).error());
    TokenSet tokens = token_set_from(*reply);
    tokens.client_id = t_.client_id;
    // Saved before the token is handed out. If saving fails, the whole call fails, even though the
    // exchange itself succeeded.
    auto saved = co_await token_store_save(store, t_.server, t_.url, tokens);
    if (!saved) co_return base::Fail(std::move(saved).error());
    co_return bearer(tokens.access_token);
  }

 private:
  OAuthTarget t_;
};

// For a client id given in the entry. Failed discovery, a missing endpoint and an unusable token
// all lead to the interactive flow, so `prepare` itself returns no error; the reason for a failure
// is found only in the debug log.
class OAuthPreRegistered final : public McpAuthStrategy {
 public:
  explicit OAuthPreRegistered(OAuthTarget t) : t_(std::move(t)) {}

  Async<McpResult<PreparedAuth>> prepare(cred::CredentialStore& store) const override {
    auto endpoint = co_await t_.token_endpoint();
    if (!endpoint) {
      BRELM_DEBUG(kTarget, "oauth discovery failed -- will initiate flow",
                  {{"server", t_.server}, {"error", sanitize_error(endpoint.error())}});
      co_return PreparedAuth{t_.flow()};
    }
    if (!*endpoint) co_return PreparedAuth{t_.flow()};
    // The last member is the client secret; this strategy has none to send.
    TokenSource source{t_.server, t_.url, **endpoint, *t_.client_id, std::nullopt};
    auto token = co_await resolve_access_token(store, *t_.clients->exchanger, std::move(source),
                                               *t_.clients->clock);
    if (token) co_return bearer(*token);
    BRELM_DEBUG(kTarget, "oauth token resolve failed -- will initiate flow",
                {{"server", t_.server}, {"error", sanitize_error(token.error())}});
    co_return PreparedAuth{t_.flow()};
  }

 private:
  OAuthTarget t_;
};

// Relies on the stored token set, including the client id saved in it, rather than on a client id
// from the entry. A valid token is returned, an expired one is refreshed here, and whatever
// prevents the refresh leads to the interactive flow. Failures of the store itself are returned as
// errors, not turned into a flow.
class OAuthAuto final : public McpAuthStrategy {
 public:
  explicit OAuthAuto(OAuthTarget t) : t_(std::move(t)) {}

  Async<McpResult<PreparedAuth>> prepare(cred::CredentialStore& store) const override {
    const base::Clock& clock = *t_.clients->clock;
    auto stored = co_await token_store_load(store, t_.server, t_.url);
    if (!stored) co_return base::Fail(std::move(stored).error());
    if (!*stored) co_return PreparedAuth{t_.flow()};
    // The common case ends here, without taking the refresh lock.
    if (!token_expired(**stored, clock)) co_return bearer((*stored)->access_token);

    // Refresh under the name's lock, loading again after the wait: a
    // rotated refresh token spent twice would park the server.
    auto lock = refresh_lock(t_.server);
    // Declared after `lock`, so it is destroyed first and releases the mutex while that still
    // exists. It is held until return, which covers both the exchange and the save.
    auto guard = co_await lock->lock();
    auto current = co_await token_store_load(store, t_.server, t_.url);
    if (!current) co_return base::Fail(std::move(current).error());
    if (!*current) co_return PreparedAuth{t_.flow()};
    TokenSet& tokens = **current;
    // Suppose two calls both find the token expired. The first refreshes and saves; the second,
    // after its wait, loads the new set and returns here instead of spending the old refresh token
    // again.
    if (!token_expired(tokens, clock)) co_return bearer(tokens.access_token);
    // A refresh needs both values, so a set lacking either one can only be replaced through a new
    // login.
    if (!tokens.refresh_token || !tokens.client_id) co_return PreparedAuth{t_.flow()};
    auto endpoint = co_await t_.token_endpoint();
    if (!endpoint) {
      BRELM_WARN(kTarget, "oauth discovery failed -- cannot refresh, falling back to interactive flow",
                 {{"server", t_.server}, {"error", sanitize_error(endpoint.error())}});
      co_return PreparedAuth{t_.flow()};
    }
    if (!*endpoint) co_return PreparedAuth{t_.flow()};
    auto reply = co_await token_exchange(*t_.clients->exchanger, **endpoint, *tokens.refresh_token,
                                         *tokens.client_id, std::nullopt, clock);
    if (!reply) {
      BRELM_WARN(kTarget, "oauth refresh failed -- falling back to interactive flow",
                 {{"server", t_.server}, {"error", sanitize_error(reply.error())}});
      co_return PreparedAuth{t_.flow()};
    }
    TokenSet next = token_set_from(*reply);
    // A token endpoint may leave the refresh token out of its reply, meaning that the old one
    // stays valid. Without this line the save would lose it, and the next expiry would require a
    // login.
    if (!next.refresh_token) next.refresh_token = tokens.refresh_token;
    // Carried over for the next refresh, which is skipped when the stored set has no client id.
    next.client_id = tokens.client_id;
    // Done while the lock is still held, so that a waiting call cannot load the old set after its
    // refresh token has been spent.
    auto saved = co_await token_store_save(store, t_.server, t_.url, next);
    if (!saved) co_return base::Fail(std::move(saved).error());
    BRELM_INFO(kTarget, "oauth token refreshed on prepare", {{"server", t_.server}});
    co_return bearer(next.access_token);
  }

 private:
  OAuthTarget t_;
};

}  // namespace

std::string_view variant_name(const PreparedAuth& prepared) {
  static constexpr std::string_view kNames[] = {"EnvVars", "Headers", "UrlWithQuery", "OAuthFlow",
                                                "None"};
  // Indexed by position, so the names must follow the order of the variant's alternatives. A new
  // alternative needs an entry at the same place, or the index would run past the array.
  return kNames[prepared.value.index()];
}

mcp_client::McpResult<std::shared_ptr<const McpAuthStrategy>> build_auth_strategy(
    std::string_view server, const config::McpServerConfig& entry,
    std::shared_ptr<const OAuthClients> oauth_clients) {
  using Strategy = std::shared_ptr<const McpAuthStrategy>;
  const auto& auth = entry.common().auth;
  if (auth) {
    // Settled before the transports part, because an api key is handled alike for both. The
    // entry's raw `env` or `headers` play no part in this strategy.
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
  // Stdio entries have all returned above; `std::get` would throw if the entry held yet another
  // type.
  const auto& http = std::get<config::McpHttpConfig>(entry.value);
  if (!auth) {
    if (!oauth_clients) {
      return base::Fail(McpError::not_implemented(
          "OAuth auto requires OAuth clients -- provide them in the composition root"));
    }
    return Strategy(std::make_shared<OAuthAuto>(
        OAuthTarget{std::string(server), http.url, std::nullopt, std::nullopt, std::nullopt,
                    std::move(oauth_clients)}));
  }
  if (const auto* oauth = std::get_if<config::McpOAuthAuth>(&auth->value)) {
    if (!oauth_clients) {
      return base::Fail(McpError::not_implemented(
          "OAuth auth requires OAuth clients -- provide them in the composition root"));
    }
    // Checked here because OAuthClientCredentials dereferences the client id on each `prepare`.
    // For other grants a missing id is allowed and selects OAuthAuto below.
    if (oauth->grant_type == config::McpGrantType::kClientCredentials && !oauth->client_id) {
      return base::Fail(McpError::config("client_credentials grant requires client_id"));
    }
    OAuthTarget target{std::string(server), http.url, oauth->client_id, oauth->scope,
                       oauth->callback_url, std::move(oauth_clients)};
    if (oauth->grant_type == config::McpGrantType::kClientCredentials) {
      return Strategy(std::make_shared<OAuthClientCredentials>(std::move(target)));
    }
    if (oauth->client_id) return Strategy(std::make_shared<OAuthPreRegistered>(std::move(target)));
    // With these cleared, the entry gives the same target as one with no `auth` at all: a scope or
    // callback url configured without a client id has no effect.
    target.scope.reset();
    target.callback_url.reset();
    return Strategy(std::make_shared<OAuthAuto>(std::move(target)));
  }
  // Reached only with an explicit `auth` that is neither an api key nor OAuth. An HTTP entry
  // without `auth` has already taken the OAuthAuto path, even if it lists headers.
  if (http.headers.empty()) return Strategy(std::make_shared<NoAuth>());
  return Strategy(std::make_shared<RawMapAuth>(http.headers, /*headers=*/true));
}

}  // namespace brelm::mcp
