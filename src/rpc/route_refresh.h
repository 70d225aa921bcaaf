// What a credential change sets off in the running server, and the one
// operation that brings a single LLM route up to date.
//
//   refresh_route_models     re-reads one preset channel route (settings.yaml
//                            entry first, else the catalogue), fetches its
//                            model list, rebuilds it with the credentials
//                            stored now and applies the result to the live
//                            registry (active with a new adapter, or dormant
//                            with its reason); then tells every live session
//                            (llm-models-updated).
//   spawn_route_reevaluation after a sign-in was stored or removed: a
//                            detached task refreshes, one after the other,
//                            the routes that sign-in concerns, then
//                            re-resolves the saved default model.
//   invalidate_cache_for_credential / invalidate_user_grant_caches
//                            drop the cached model lists a changed key or
//                            platform sign-in concerns (files only).
//
// Log targets "server::rpc_unary" and "llm::model_fetcher". Nothing here
// logs a profile, a key or a token: only route, preset and channel ids.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/llm.h"
#include "protocol/web_api.h"
#include "routes/model_fetcher.h"

namespace brelm::server {
struct AppState;  // server/state.h
}

namespace brelm::rpc {

// The result of one route refresh.
struct RouteRefreshOutcome {
  enum class Kind { kFetched, kRouteNotFound, kNotPresetChannel, kBuildFailed };
  Kind kind = Kind::kRouteNotFound;
  routes::model_fetcher::FetchResult fetched;  // kFetched
  std::string build_error;                     // kBuildFailed

  // "RouteNotFound", "NotPresetChannel", "BuildFailed(\"...\")",
  // "Fetched(FetchResult { models: N, source: Api, fetched_at: ..., error: ... })".
  std::string debug() const;
};

// `force`: any cached list counts as stale (the method); otherwise a list
// no older than `preset_model_sync_secs` is used (the re-evaluation).
// Never fails beyond its outcome.
boost::asio::awaitable<RouteRefreshOutcome> refresh_route_models(const server::AppState& state,
                                                                 std::string route_id, bool force);

// Starts the re-evaluation task for a changed sign-in (`target` provider
// selects the routes of `preset_id`; platform the routes that sign in with
// the platform session) on `executor` and returns at once.
void spawn_route_reevaluation(const boost::asio::any_io_executor& executor,
                              const server::AppState& state, protocol::CredentialTarget target,
                              std::optional<std::string> preset_id);

// The routes a changed sign-in concerns, in candidate order (the
// settings.yaml entries, then the catalogue routes they do not hide): for
// a provider, its preset channel routes; for the platform, the preset
// channel routes whose authentication resolves to the platform sign-in.
// Pure.
std::vector<std::string> reevaluation_routes(const std::vector<config::ProviderProfile>& explicit_list,
                                             const std::vector<config::LlmPresetCatalogEntry>& presets,
                                             protocol::CredentialTarget target,
                                             const std::optional<std::string>& preset_id);

// Removes the cached list of every preset channel route (catalogue, then
// settings.yaml) whose key reference (`api_key_env`, else the one derived
// from its id) is `key_ref`.
boost::asio::awaitable<void> invalidate_cache_for_credential(const server::AppState& state,
                                                             std::string key_ref);

// Removes the cached lists of every preset with a user-grant channel.
boost::asio::awaitable<void> invalidate_user_grant_caches(const server::AppState& state);

}  // namespace brelm::rpc
