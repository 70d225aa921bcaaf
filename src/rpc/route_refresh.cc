/*
 * Brings LLM routes up to date in the running server and drops cached model lists when credentials
 * change. A refresh finds the route's profile, loads its model list, builds a separate registry
 * from the presets and copies only that one route into the live registry, then broadcasts the
 * result. The detached re-evaluation picks the affected routes and runs that same refresh on them
 * one at a time, while the RPC handler runs it once with the cache bypassed. Both re-resolve the
 * default model afterwards, since it depends on what the live registry then offers. Cache
 * invalidation touches neither registry.
 */
#include "rpc/route_refresh.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include "actor/registry.h"
#include "async/task.h"
#include "base/json_string.h"
#include "config/llm.h"
#include "config/settings_reader.h"
#include "log/log.h"
#include "protocol/credentials.h"
#include "protocol/records.h"
#include "routes/builder.h"
#include "routes/catalog.h"
#include "routes/models_cache.h"
#include "routes/registry.h"
#include "rpc/internal/handlers.h"
#include "rpc/routes.h"
#include "server/default_model.h"
#include "server/state.h"

namespace brelm::rpc {

namespace {

namespace asio = boost::asio;
using routes::model_fetcher::FetchResult;
constexpr const char* kTarget = "server::rpc_unary";

std::string_view target_name(protocol::CredentialTarget target) {
  return target == protocol::CredentialTarget::kPlatform ? "Platform" : "Provider";
}

// The JSON quoting keeps a missing text apart from an empty one in the log: None against Some("").
std::string debug_option(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  base::append_json_string(out, *text);
  return out + ")";
}

// ["a", "b"]
std::string debug_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    base::append_json_string(out, ids[i]);
  }
  return out + "]";
}

boost::asio::awaitable<void> reevaluate_default(const server::AppState& state) {
  co_await server::reevaluate_default(*state.settings_reader, *state.llm, *state.default_model,
                                      *state.settings_writer, *state.registry, *state.blocking);
}

// The live registry takes the route as the fresh build left it: its new
// adapter (replacing the live one, or registered anew for a route that was
// dormant), or no adapter; then its listed state.
void apply_to_live(const std::string& route, const routes::LlmRegistry& fresh,
                   routes::LlmRegistry& live) {
  // A null adapter means that the fresh build left the route dormant; the live adapter is then
  // removed, so the route stops serving with its former credentials.
  if (routes::AdapterPtr adapter = fresh.get(route)) {
    if (!live.replace_adapter(route, adapter)) {
      auto registered = live.register_adapter(adapter, true);
      if (!registered) {
        // A failed registration is only logged. The listed state below is still brought up to
        // date.
        BRELM_WARN(kTarget, "failed to activate route after re-evaluation",
                   {{"route", route}, {"error", registered.error().message}});
      }
      // The handle is dropped: the registration stays until the route is
      // withdrawn or replaced.
    }
  } else {
    live.remove_adapter(route);
  }
  for (routes::ConfigurableProvider& entry : fresh.list_configurable_providers()) {
    // The fresh registry lists other routes too, and these are passed over. When it has no entry
    // for this route, the live entry stays as it was.
    if (entry.id != route) continue;
    live.register_configurable(std::move(entry));
    break;
  }
}

// Takes `state` and `preset_id` by value because the task is detached: the copies live in the
// coroutine frame, where references could dangle once the caller has returned.
boost::asio::awaitable<void> reevaluate_routes(server::AppState state,
                                               protocol::CredentialTarget target,
                                               std::optional<std::string> preset_id) {
  const std::vector<config::ProviderProfile> explicit_list = co_await load_explicit_providers(state);
  const routes::catalog::Catalog presets = co_await load_catalog(state);
  // The ids are fixed here, but each refresh reads settings and catalogue again. A route that
  // disappears in between comes back as RouteNotFound and is logged as skipped, and the loop goes
  // on.
  const std::vector<std::string> ids = reevaluation_routes(explicit_list, presets, target, preset_id);
  if (ids.empty()) {
    BRELM_DEBUG(kTarget, "no routes affected by credential change",
                {{"target", std::string(target_name(target))}});
    co_return;
  }
  BRELM_INFO(kTarget, "re-evaluating routes after credential change",
             {{"target", std::string(target_name(target))}, {"routes", debug_list(ids)}});
  for (const std::string& id : ids) {
    const RouteRefreshOutcome outcome = co_await refresh_route_models(state, id, false);
    // kFetched says that the route was rebuilt and applied. The model fetch itself may still have
    // left an error in `outcome.fetched`.
    if (outcome.kind == RouteRefreshOutcome::Kind::kFetched) {
      BRELM_INFO(kTarget, "route re-evaluated after credential change",
                 {{"route", id},
                  {"count", static_cast<uint64_t>(outcome.fetched.models.size())},
                  {"source", std::string(routes::model_fetcher::debug_name(outcome.fetched.source))}});
    } else {
      BRELM_WARN(kTarget, "route re-evaluation skipped after credential change",
                 {{"route", id}, {"other", outcome.debug()}});
    }
  }
  // Runs once, after the last route, so the default is chosen from the final state and not from a
  // half-refreshed registry.
  co_await reevaluate_default(state);
}

// The key reference a route's API key is stored under for the cache
// invalidation: its `api_key_env`, else the one derived from its id.
std::string cache_key_ref(const config::ProviderProfile& route) {
  return route.api_key_env ? *route.api_key_env : protocol::credentials::derive_key_ref(route.id).name;
}

}  // namespace

std::vector<std::string> reevaluation_routes(const std::vector<config::ProviderProfile>& explicit_list,
                                             const routes::catalog::Catalog& presets,
                                             protocol::CredentialTarget target,
                                             const std::optional<std::string>& preset_id) {
  // Settings entries go in first and hide catalogue routes of the same id. With "a" in settings
  // and "a" and "b" in the catalogue, the candidates are the settings "a", then the catalogue "b".
  std::vector<config::ProviderProfile> candidates = explicit_list;
  for (config::ProviderProfile& route : routes::materialize_preset_routes(presets)) {
    bool hidden = false;
    for (const config::ProviderProfile& entry : explicit_list) hidden = hidden || entry.id == route.id;
    if (!hidden) candidates.push_back(std::move(route));
  }
  std::vector<std::string> out;
  for (const config::ProviderProfile& c : candidates) {
    // Both names are dereferenced below, and a route that lacks either is not a preset channel
    // route.
    if (!c.provider || !c.channel) continue;
    bool selected = false;
    // A provider sign-in is matched on the provider alone, so the routes of all its channels are
    // selected.
    if (target == protocol::CredentialTarget::kProvider) {
      selected = *c.provider == preset_id.value_or("");
    } else {
      const config::LlmPresetCatalogEntry* preset = routes::catalog::find_preset(presets, *c.provider);
      // The channel stays null when the catalogue lacks the preset or the channel, and
      // `resolve_auth` then gets the profile with a null channel. Such a settings entry is still
      // considered, not skipped.
      const config::LlmPresetChannel* channel = preset != nullptr ? preset->channel(*c.channel) : nullptr;
      selected = config::resolve_auth(c, channel) == config::AuthStrategyKind::kUserGrant;
    }
    if (selected) out.push_back(c.id);
  }
  return out;
}

std::string RouteRefreshOutcome::debug() const {
  switch (kind) {
    case Kind::kRouteNotFound: return "RouteNotFound";
    case Kind::kNotPresetChannel: return "NotPresetChannel";
    case Kind::kBuildFailed: {
      std::string out = "BuildFailed(";
      base::append_json_string(out, build_error);
      return out + ")";
    }
    case Kind::kFetched: break;
  }
  // Doubled braces are fmt's escape for literal ones. The models appear only as a number, so three
  // of them print as "models: 3".
  return fmt::format("Fetched(FetchResult {{ models: {}, source: {}, fetched_at: {}, error: {} }})",
                     fetched.models.size(), routes::model_fetcher::debug_name(fetched.source),
                     debug_option(fetched.fetched_at), debug_option(fetched.error));
}

// The steps are ordered so that the live adapters change only after a successful build. `state` is
// held by reference across every await, so the caller must keep it alive until the refresh has
// finished.
boost::asio::awaitable<RouteRefreshOutcome> refresh_route_models(const server::AppState& state,
                                                                 std::string route_id, bool force) {
  using Kind = RouteRefreshOutcome::Kind;
  const std::vector<config::ProviderProfile> explicit_list = co_await load_explicit_providers(state);
  const routes::catalog::Catalog presets = co_await load_catalog(state);

  std::optional<config::ProviderProfile> profile;
  bool from_settings = false;
  // The settings entry wins over a catalogue route with the same id, and `from_settings` remembers
  // the origin because the build below treats the two differently.
  for (const config::ProviderProfile& p : explicit_list) {
    if (p.id != route_id) continue;
    profile = p;
    from_settings = true;
    break;
  }
  if (!profile) {
    for (config::ProviderProfile& p : routes::materialize_preset_routes(presets)) {
      if (p.id != route_id) continue;
      profile = std::move(p);
      break;
    }
  }
  RouteRefreshOutcome outcome;
  if (!profile) co_return outcome;  // kRouteNotFound
  if (!profile->provider || !profile->channel) {
    outcome.kind = Kind::kNotPresetChannel;
    co_return outcome;
  }

  const std::chrono::nanoseconds ttl =
      force ? std::chrono::nanoseconds(0)
            : std::chrono::nanoseconds(std::chrono::seconds(state.config.intervals.preset_model_sync_secs));
  // A list of one keeps the fetch to this route; the other routes' model lists are not loaded.
  const std::vector<config::ProviderProfile> one_route{*profile};
  auto fetched = co_await routes::model_fetcher::load_channel_models(
      ttl, presets, one_route, state.credential_store, state.token_exchanger,
      state.config.paths.cache_dir, *state.blocking);
  FetchResult result;  // no list: Unavailable, no error
  if (auto it = fetched.find(route_id); it != fetched.end()) result = std::move(it->second);
  // Recorded before the build, so the fetch error is kept even when the build fails. After a fetch
  // without error the empty value is passed on as well.
  state.llm->record_fetch_error(route_id, result.error);

  // Every preset route is built (the route's profile in its place), with
  // only this route's list: the builder decides its credential and adapter
  // as at start-up. A catalogue route goes in as the catalogue has it, so
  // that no settings-entry warning is logged for it.
  const routes::ChannelModels channel_models{{route_id, result.models}};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const routes::BuildEnv env{state.credential_store, state.token_exchanger,
                             routes::default_adapter_factory(executor)};
  std::vector<config::ProviderProfile> entries;
  if (from_settings) entries.push_back(*profile);
  const routes::ProviderSwitches switches;  // allowances are not consulted here
  routes::BuiltRegistry built =
      co_await routes::build_registry_with_channels(presets, entries, env, channel_models, switches);
  // Returning here leaves the live adapter and the listed state untouched and sends no event.
  if (!built.registry) {
    outcome.kind = Kind::kBuildFailed;
    outcome.build_error = "the registry could not be built";
    co_return outcome;
  }

  // The built registry also holds the other preset routes, but they were built without their model
  // lists, so only this route may be taken over from it.
  apply_to_live(route_id, *built.registry, *state.llm);

  // The event is filled while `result` is still whole; it is moved into the outcome only after the
  // broadcast.
  protocol::event::RouteModelsUpdated updated;
  updated.route_id = route_id;
  updated.models_source = result.source;
  updated.model_count = result.models.size();
  updated.fetched_at = result.fetched_at;
  state.registry->broadcast_all(protocol::event::Event{std::move(updated)});
  outcome.kind = Kind::kFetched;
  outcome.fetched = std::move(result);
  co_return outcome;
}

void spawn_route_reevaluation(const boost::asio::any_io_executor& executor,
                              const server::AppState& state, protocol::CredentialTarget target,
                              std::optional<std::string> preset_id) {
  // Detached: the caller has answered; the task reports only in the log.
  (void)async::spawn(executor, reevaluate_routes(state, target, std::move(preset_id)));
}

// Goes through catalogue and settings separately, because a settings entry can name its own
// `api_key_env` and so match a key that the catalogue route of the same preset does not use.
boost::asio::awaitable<void> invalidate_cache_for_credential(const server::AppState& state,
                                                             std::string key_ref) {
  namespace fetcher = routes::model_fetcher;
  const std::filesystem::path& cache_dir = state.config.paths.cache_dir;
  const routes::catalog::Catalog presets = co_await load_catalog(state);
  for (const config::ProviderProfile& route : routes::materialize_preset_routes(presets)) {
    if (!route.provider || !route.channel || cache_key_ref(route) != key_ref) continue;
    // Cached lists are addressed by provider and channel, not by route id, so two routes on the
    // same channel share one. The log line appears only when the call reports true.
    if (fetcher::invalidate_cache(cache_dir, *route.provider, *route.channel)) {
      BRELM_INFO(kTarget, "invalidated model cache after credential change", {{"route", route.id}});
    }
  }
  const std::vector<config::ProviderProfile> explicit_list = co_await load_explicit_providers(state);
  for (const config::ProviderProfile& route : explicit_list) {
    if (!route.provider || !route.channel || cache_key_ref(route) != key_ref) continue;
    if (fetcher::invalidate_cache(cache_dir, *route.provider, *route.channel)) {
      BRELM_INFO(kTarget, "invalidated model cache after credential change",
                 {{"route", route.id}, {"preset", *route.provider}, {"channel", *route.channel}});
    }
  }
}

boost::asio::awaitable<void> invalidate_user_grant_caches(const server::AppState& state) {
  const routes::catalog::Catalog presets = co_await load_catalog(state);
  for (const config::LlmPresetCatalogEntry& preset : presets) {
    bool user_grant = false;
    for (const config::LlmPresetChannel& channel : preset.channels) {
      // One user-grant channel is enough to mark the preset, and the call below then covers the
      // preset as a whole, including its channels with another default authentication.
      user_grant = user_grant || channel.default_auth == config::AuthStrategyKind::kUserGrant;
    }
    if (!user_grant) continue;
    routes::model_fetcher::invalidate_preset_cache(state.config.paths.cache_dir, preset.id);
    BRELM_DEBUG(kTarget, "invalidated model cache after platform session change",
                {{"preset", preset.id}});
  }
}

namespace internal {

Reply handle_routes_refresh_models(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::RoutesRefreshModelsRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  const std::string id = request->id;
  // Forced, so an explicit request does not settle for a cached list, however recent.
  RouteRefreshOutcome outcome = co_await refresh_route_models(state, id, true);
  // Runs before the outcome is looked at, so the default is re-resolved even when the refresh
  // found no route or could not build it.
  co_await reevaluate_default(state);
  switch (outcome.kind) {
    case RouteRefreshOutcome::Kind::kFetched: break;
    case RouteRefreshOutcome::Kind::kRouteNotFound:
      co_return RemoteResult::err(protocol::rpc_code::kNotFound,
                                  "route not found (not in settings.yaml and not a preset channel route)");
    case RouteRefreshOutcome::Kind::kNotPresetChannel:
      co_return bad_request("only preset-channel routes support model refresh");
    case RouteRefreshOutcome::Kind::kBuildFailed:
      co_return internal_error("failed to refresh models: " + outcome.build_error);
  }
  // The count is that of the models in the fetch result, so a route that was rebuilt without a
  // list answers ok with 0.
  co_return RemoteResult::ok(json::Object{
      {"id", id}, {"model_count", static_cast<uint64_t>(outcome.fetched.models.size())}});
}

}  // namespace internal
}  // namespace brelm::rpc
