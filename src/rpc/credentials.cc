// The credential methods: API keys, stored sign-ins, the record listing and
// record removal.
//
// These requests carry secrets: no key or token goes into a reply or a log
// line (the handlers log nothing of their `args`; the store's errors name
// key references only). After a change the rest of the server is told: a
// key change drops the cached model lists of the routes that use the key
// and wakes the settings watcher; a sign-in change drops the cached lists
// of the preset(s) it concerns and starts the route re-evaluation, which
// runs after the reply.
#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/notify.h"
#include "auth/oauth_token.h"
#include "base/clock.h"
#include "config/llm.h"
#include "log/log.h"
#include "protocol/admin_requests.h"
#include "protocol/credentials.h"
#include "protocol/records.h"
#include "routes/catalog.h"
#include "routes/models_cache.h"
#include "rpc/internal/handlers.h"
#include "rpc/route_refresh.h"
#include "rpc/routes.h"
#include "server/state.h"

namespace brelm::rpc::internal {

namespace {

namespace asio = boost::asio;
namespace cred = protocol::credentials;
constexpr const char* kTarget = "server::rpc_unary";

RemoteResult ok_true() { return RemoteResult::ok(json::Object{{"ok", true}}); }

// The reader's message quotes a string that came where a record or a
// number was expected; sent in place of the parameters, that string may be
// the secret itself, so the message keeps only its kind:
// `invalid type: string "sk-…", expected …` becomes
// `invalid type: string, expected …`.
RemoteResult bad_secret_args(const base::Error& error) {
  std::string message = error.message;
  constexpr std::string_view kQuoted = "invalid type: string \"";
  for (size_t at = message.find(kQuoted); at != std::string::npos; at = message.find(kQuoted, at)) {
    const size_t open = at + kQuoted.size() - 1;
    size_t close = open + 1;
    while (close < message.size() && message[close] != '"') close += message[close] == '\\' ? 2 : 1;
    message.erase(open - 1, std::min(close, message.size() - 1) - open + 2);
  }
  return bad_request("invalid args: " + message);
}

std::string provider_required() { return "provider is required for target \"provider\""; }

// A key change: the routes using the key lose their cached lists, and the
// settings watcher rebuilds the routes.
asio::awaitable<void> after_key_change(const server::AppState& state, std::string key_ref) {
  co_await invalidate_cache_for_credential(state, std::move(key_ref));
  async::Notify watcher = state.credentials_changed;  // copies share the signal
  watcher.notify_one();
}

// A sign-in change: the cached lists it concerns go, then the affected
// routes are re-evaluated in the background.
asio::awaitable<void> after_grant_change(const server::AppState& state,
                                         protocol::CredentialTarget target,
                                         std::optional<std::string> provider) {
  if (target == protocol::CredentialTarget::kPlatform) {
    co_await invalidate_user_grant_caches(state);
    provider.reset();
  } else {
    routes::model_fetcher::invalidate_preset_cache(state.config.paths.cache_dir, *provider);
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  spawn_route_reevaluation(executor, state, target, std::move(provider));
}

cred::CredentialKey grant_key(protocol::CredentialTarget target, const std::optional<std::string>& provider) {
  if (target == protocol::CredentialTarget::kPlatform) return {"session", cred::CredentialScope::kUser};
  return {*provider, cred::CredentialScope::kLlm};
}

// Where a token set stored without an issuer can be refreshed: for the
// platform, the first user-grant channel with a token URL; for a provider,
// its first channel with one.
std::optional<cred::IssuerSnapshot> catalog_issuer(const routes::catalog::Catalog& presets,
                                                   protocol::CredentialTarget target,
                                                   const std::optional<std::string>& provider) {
  auto issuer_of = [](const config::LlmPresetChannel& channel) -> std::optional<cred::IssuerSnapshot> {
    if (!channel.oauth || channel.oauth->token_url.empty()) return std::nullopt;
    return cred::IssuerSnapshot{channel.oauth->token_url, channel.oauth->client_id};
  };
  if (target == protocol::CredentialTarget::kPlatform) {
    for (const config::LlmPresetCatalogEntry& preset : presets) {
      for (const config::LlmPresetChannel& channel : preset.channels) {
        if (channel.default_auth != config::AuthStrategyKind::kUserGrant) continue;
        if (auto issuer = issuer_of(channel)) return issuer;
      }
    }
    return std::nullopt;
  }
  const config::LlmPresetCatalogEntry* preset = routes::catalog::find_preset(presets, *provider);
  if (preset == nullptr) return std::nullopt;
  for (const config::LlmPresetChannel& channel : preset->channels) {
    if (auto issuer = issuer_of(channel)) return issuer;
  }
  return std::nullopt;
}

}  // namespace

Reply handle_credentials_set_api_key(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::CredentialsSetApiKeyRequest>(args);
  if (!request) co_return bad_secret_args(request.error());
  if (request->value.empty()) co_return bad_request("api key value must not be empty");
  const cred::CredentialRef ref{request->key_ref};
  const base::Status stored = co_await state.credential_store->set(ref, std::move(request->value));
  if (!stored) co_return internal_error("failed to store api key: " + stored.error().message);
  co_await after_key_change(state, request->key_ref);
  co_return ok_true();
}

Reply handle_credentials_unset_api_key(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::CredentialsUnsetApiKeyRequest>(args);
  if (!request) co_return bad_secret_args(request.error());
  const cred::CredentialRef ref{request->key_ref};
  const base::Status removed = co_await state.credential_store->unset(ref);
  if (!removed) co_return internal_error("failed to unset api key: " + removed.error().message);
  co_await after_key_change(state, request->key_ref);
  co_return ok_true();
}

Reply handle_credentials_list_records(json::Value args, const server::AppState& state) {
  if (auto error = no_args_error(args, "CredentialsListRecordsRequest")) {
    co_return bad_request("invalid args: " + *error);
  }
  json::Array records;
  auto entry = [&](std::string_view scope, std::string id, std::string_view kind) {
    records.push_back(protocol::record_value(
        protocol::CredentialsListRecordsEntry{std::string(scope), std::move(id), std::string(kind)}));
  };
  const std::vector<cred::CredentialRecordInfo> stored = co_await state.credential_store->list_records();
  for (const cred::CredentialRecordInfo& info : stored) {
    entry(cred::scope_name(info.key.scope), info.key.id,
          info.kind == cred::CredentialKind::kGrant ? "Grant" : "ApiKey");
  }
  const std::vector<std::string> keys = co_await state.credential_store->list_api_keys();
  for (const std::string& key_ref : keys) entry("api-keys", key_ref, "ApiKey");
  co_return RemoteResult::ok(json::Object{{"records", std::move(records)}});
}

Reply handle_credentials_delete_record(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::CredentialsDeleteRecordRequest>(args);
  if (!request) co_return bad_secret_args(request.error());
  if (request->scope == "api-keys") {
    const cred::CredentialRef ref{request->id};
    const base::Status removed = co_await state.credential_store->unset(ref);
    if (!removed) co_return internal_error("failed to delete api key: " + removed.error().message);
    co_await after_key_change(state, request->id);
    co_return ok_true();
  }
  cred::CredentialScope scope = cred::CredentialScope::kApp;  // every unknown name
  if (request->scope == "user") scope = cred::CredentialScope::kUser;
  if (request->scope == "llm") scope = cred::CredentialScope::kLlm;
  if (request->scope == "mcp") scope = cred::CredentialScope::kMcp;
  const cred::CredentialKey key{request->id, scope};
  const base::Status deleted = co_await state.credential_store->delete_record(key);
  if (!deleted) co_return internal_error("failed to delete record: " + deleted.error().message);
  // The id is taken as a preset id: a removed provider sign-in leaves no
  // list fetched with it behind.
  routes::model_fetcher::invalidate_preset_cache(state.config.paths.cache_dir, request->id);
  co_return ok_true();
}

Reply handle_credentials_sign_out(json::Value args, const server::AppState& state) {
  // The array form may leave the optional provider off its end.
  if (args.is_array() && args.as_array().size() == 1) args.as_array().push_back(json::Value());
  auto request = protocol::parse_record<protocol::CredentialsSignOutRequest>(args);
  if (!request) co_return bad_secret_args(request.error());
  const bool platform = request->target == protocol::CredentialTarget::kPlatform;
  if (!platform && !request->provider) co_return bad_request(provider_required());
  const cred::CredentialKey key = grant_key(request->target, request->provider);
  const base::Status deleted = co_await state.credential_store->delete_record(key);
  if (!deleted) co_return internal_error("failed to sign out: " + deleted.error().message);
  co_await after_grant_change(state, request->target, std::move(request->provider));
  co_return ok_true();
}

Reply handle_credentials_store_grant(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::CredentialsStoreGrantRequest>(args);
  if (!request) co_return bad_secret_args(request.error());
  cred::OAuthTokenSet tokens =
      cred::OAuthTokenSet::from_wire(std::move(request->token_set), *base::real_clock());
  if (tokens.access_token.empty()) co_return bad_request("access_token must not be empty");
  const bool platform = request->target == protocol::CredentialTarget::kPlatform;
  if (!platform && !request->provider) co_return bad_request(provider_required());

  if (!tokens.issuer) {
    const routes::catalog::Catalog presets = co_await load_catalog(state);
    tokens.issuer = catalog_issuer(presets, request->target, request->provider);
    if (!tokens.issuer && platform) {
      BRELM_WARN(kTarget,
                 "no user-grant channel with an OAuth issuer in the catalog -- stored platform "
                 "session will not refresh (re-login required on expiry)");
    }
  }
  const cred::CredentialKey key = grant_key(request->target, request->provider);
  const base::Status stored = co_await auth::store_oauth_token_set(*state.credential_store, key, std::move(tokens));
  if (!stored) {
    co_return internal_error((platform ? "failed to store platform session: " : "failed to store OAuth tokens: ") +
                             stored.error().message);
  }
  co_await after_grant_change(state, request->target, std::move(request->provider));
  co_return accepted();
}

}  // namespace brelm::rpc::internal
