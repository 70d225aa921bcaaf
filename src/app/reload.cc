/*
 * Rebuilds the LLM routes from presets and settings and carries them into the live registry, from
 * two endless coroutines. The settings watcher wakes on a poll or a credential change and also
 * applies web search, code mode and MCP servers; the channel sync refreshes model lists each
 * period and announces the changed ones. Both build a fresh registry without a lock, then hold the
 * handle table's mutex while live routes are edited. The default model is re-evaluated only
 * afterwards, because it is judged against the live routes. Reported failures are logged and end
 * the step or the cycle, not the loop.
 */
#include "app/reload.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "actor/registry.h"
#include "agent/machine.h"
#include "async/notify.h"
#include "async/runtime.h"
#include "async/task.h"
#include "log/log.h"
#include "mcp/manager.h"
#include "mcp/redact.h"
#include "prompt/registry.h"
#include "protocol/session.h"
#include "protocol/settings.h"
#include "routes/model_fetcher.h"
#include "routes/models_cache.h"
#include "server/default_model.h"
#include "tools/registry.h"
#include "web_tools/tavily.h"
#include "web_tools/web_search_tool.h"

namespace brelm::app {
namespace {

namespace asio = boost::asio;
constexpr const char* kReloadTarget = "brelm::app";
// How old a cached model list may be when the settings watcher rebuilds.
constexpr std::chrono::seconds kWatcherCacheAge{7200};

bool is_channel_route(const config::ProviderProfile& profile) { return profile.provider.has_value(); }

// The written name of an enumeration value the mapper describes.
template <class E>
std::string wire_name(E value) {
  // Indexes by numeric value, so the variants must be listed in the enumerators' order, starting
  // at zero without gaps.
  return std::string(serde::Describe<E>::variants[static_cast<std::size_t>(value)].name);
}

std::string backend_name(config::WebSearchBackendYaml backend) {
  switch (backend) {
    case config::WebSearchBackendYaml::kTavily: return "tavily";
    case config::WebSearchBackendYaml::kServerTools: return "server_tools";
    // Shares the final return with any value outside the enumerators; without a default label, a
    // compiler that checks switches can point out a new enumerator.
    case config::WebSearchBackendYaml::kOff: break;
  }
  return "off";
}

// The profiles, model lists and fresh registry of one rebuild.
struct Rebuilt {
  std::vector<config::ProviderProfile> profiles;
  std::unordered_map<std::string, routes::model_fetcher::FetchResult> fetched;
  // Null when the registry could not be built; both callers check it before they touch the live
  // routes.
  std::shared_ptr<routes::LlmRegistry> fresh;
};

// Presets and `providers` merged, the channel routes' model lists loaded
// (at most `cache_age` old), each route's fetch error recorded in the live
// registry, and a fresh registry built (null when that failed).
asio::awaitable<Rebuilt> rebuild_routes(const RouteSources& src,
                                        const std::vector<config::ProviderProfile>& providers,
                                        std::chrono::nanoseconds cache_age) {
  Rebuilt out;
  const routes::catalog::Catalog presets = routes::catalog::load_presets(src.preset_dir);
  out.profiles = routes::merged_provider_profiles(presets, providers);
  auto fetched = co_await routes::model_fetcher::load_channel_models(
      cache_age, presets, out.profiles, src.env.store, src.env.exchanger, src.cache_dir, *src.blocking);
  out.fetched = std::move(fetched);
  for (const config::ProviderProfile& profile : out.profiles) {
    // Recorded for each merged profile, not only on failure: nullopt is passed when the route has
    // no fetch result or its fetch reported no error.
    std::optional<std::string> error;
    if (auto it = out.fetched.find(profile.id); it != out.fetched.end()) error = it->second.error;
    src.live->record_fetch_error(profile.id, std::move(error));
  }
  const auto lists = routes::model_fetcher::models_only(out.fetched);
  routes::ChannelModels channel_models(lists.begin(), lists.end());
  // Takes the presets and the unmerged `providers`; the merged profiles are kept for the callers,
  // who walk them route by route.
  routes::BuiltRegistry built = co_await routes::build_registry_with_channels(
      presets, providers, src.env, channel_models, src.switches);
  out.fresh = std::move(built.registry);
  co_return out;
}

// ---- settings watcher ---------------------------------------------------------------

struct WatcherState {
  SettingsWatcherInputs in;
  std::optional<config::ConfigFileFingerprint> last;
  // Covers only a tool this watcher registered; empty until a Tavily backend has been applied
  // here.
  std::optional<tools::Disposer> own_web_search;
};

// Two absent fingerprints count as unchanged, while a file that appears or vanishes counts as a
// change. The dereference is reached only when both are present, because differing presence has
// already decided the result.
bool fingerprint_changed(const std::optional<config::ConfigFileFingerprint>& a,
                         const std::optional<config::ConfigFileFingerprint>& b) {
  return a.has_value() != b.has_value() || (a && *a != *b);
}

asio::awaitable<void> apply_web_search(WatcherState& st) {
  auto reloaded = config::reload_web_search(st.in.routes.settings_file);
  if (!reloaded) {
    BRELM_WARN(kReloadTarget, "failed to reload web_search -- keeping current backend",
               {{"error", reloaded.error().message}});
    co_return;
  }
  const config::WebSearchConfig next = *reloaded;
  if (next == st.in.web_search) co_return;
  BRELM_INFO(kReloadTarget, "settings changed -- applying web_search backend",
             {{"backend", backend_name(next.backend)}});
  if (st.in.tools) {
    st.own_web_search.reset();  // withdraws our own tool if it is still the one registered
    // Also takes out a tool registered at start-up, which own_web_search knows nothing of. Both
    // removals come before the registration below, so the new tool never meets the old one under
    // the same name.
    st.in.tools->unregister("web_search");
  }
  // Server tools need no local tool, so they count at once; Tavily counts only after its tool is
  // registered. The prompt rebuilt below therefore does not promise a search that failed to set
  // up.
  bool available = next.backend == config::WebSearchBackendYaml::kServerTools;
  if (next.backend == config::WebSearchBackendYaml::kTavily && st.in.tools) {
    const protocol::credentials::CredentialRef tavily_ref{"TAVILY_API_KEY"};
    auto key = co_await st.in.routes.env.store->resolve(tavily_ref);
    if (!key) {
      BRELM_WARN(kReloadTarget,
                 "web search hot-reload: Tavily requested but API key not found -- web_search disabled");
    } else {
      web_tools::TavilySearch::Options options;
      options.api_key = std::move(*key);
      options.max_results = next.max_results;
      auto tavily = web_tools::TavilySearch::create(st.in.executor, std::move(options));
      if (!tavily) {
        BRELM_WARN(kReloadTarget,
                   "web search hot-reload: Tavily HTTP client failed to build -- web_search disabled",
                   {{"error", tavily.error().message}});
      } else {
        auto tool = std::make_shared<web_tools::WebSearchTool>(std::move(*tavily));
        st.own_web_search.emplace(st.in.tools->register_shared(std::move(tool)));
        available = true;
      }
    }
  }
  if (st.in.machine) {
    std::vector<llm::ServerTool> server_tools;
    if (next.backend == config::WebSearchBackendYaml::kServerTools) {
      server_tools.push_back(llm::ServerTool{next.max_uses.value_or(10), next.backend_chosen});
    }
    // Set even when the list is empty, which is how a switch away from server tools withdraws
    // them. With that backend and no max_uses, the one entry allows 10 uses.
    st.in.machine->set_server_tools(std::move(server_tools));
    if (st.in.rebuild_prompt) st.in.machine->replace_system_prompt(st.in.rebuild_prompt(available));
  }
  st.in.web_search = next;
}

void apply_code_mode(WatcherState& st) {
  auto reloaded = config::reload_code_mode(st.in.routes.settings_file);
  if (!reloaded) {
    BRELM_WARN(kReloadTarget, "failed to reload code_mode -- keeping current settings",
               {{"error", reloaded.error().message}});
    return;
  }
  if (!st.in.code_mode || !st.in.code_mode_lock) return;
  config::CodeModeConfig next = std::move(*reloaded);
  // Held exclusively from the comparison to the assignment, so that a reader under the shared lock
  // sees the old section or the new one, not a mixture. Nothing may suspend while it is held,
  // since a std lock must be released by the thread that took it.
  std::unique_lock lock(*st.in.code_mode_lock);
  config::CodeModeConfig& live = *st.in.code_mode;
  if (next.host_path != live.host_path || next.allow_unconfined != live.allow_unconfined) {
    BRELM_WARN(kReloadTarget,
               "settings changed -- code_mode.backend/host_path/allow_unconfined apply only after a "
               "restart; the other code_mode fields are applied now");
    // Pinning the restart-only fields to their live values lets the rest of the section apply. If
    // only host_path was edited, the section then equals the live one and the function returns
    // after the warning. The live value stays old, so the warning comes again on each later cycle
    // that reloads the section.
    next.host_path = live.host_path;
    next.allow_unconfined = live.allow_unconfined;
  }
  if (next == live) return;
  BRELM_INFO(kReloadTarget, "settings changed -- applying code_mode",
             {{"tool_mode", wire_name(next.tool_mode)}});
  live = std::move(next);
}

// False when the settings could not be read (the cycle ends).
asio::awaitable<bool> apply_routes(WatcherState& st, bool settings_changed, bool credentials_changed) {
  const RouteSources& src = st.in.routes;
  auto providers = config::reload_llm_settings(src.settings_file);
  if (!providers) {
    BRELM_WARN(kReloadTarget, "failed to reload settings -- keeping current providers",
               {{"error", providers.error().message}});
    co_return false;
  }
  uint64_t channel_routes = 0;
  for (const auto& p : *providers) channel_routes += p.channel ? 1 : 0;
  BRELM_INFO(kReloadTarget, "settings or credentials changed -- reloading routes",
             {{"providers", static_cast<uint64_t>(providers->size())},
              {"channel_routes", channel_routes},
              {"settings_changed", settings_changed},
              {"credentials_changed", credentials_changed}});
  Rebuilt rebuilt = co_await rebuild_routes(src, *providers, kWatcherCacheAge);
  // The adapters and the handle table are still untouched here, though the fetch errors of this
  // rebuild are already recorded. Returning true lets the caller go on to the default model with
  // the current routes.
  if (!rebuilt.fresh) {
    BRELM_WARN(kReloadTarget, "failed to rebuild routes -- keeping current",
               {{"error", std::string("the registry could not be built")}});
    co_return true;
  }
  // Taken only after the rebuild, so that the channel sync does not wait for the table while model
  // lists are being loaded.
  async::MutexGuard locked = co_await src.handles->mu.lock();
  for (const config::ProviderProfile& profile : rebuilt.profiles) {
    if (profile.id == "stub") continue;
    sync_route_adapters(profile, *rebuilt.fresh, *src.live, *src.handles, false);
  }
  // Built from the merged profiles, so a preset route stays even if the settings file does not
  // mention it. With a table of a, b and stub and only a configured, b alone is withdrawn.
  std::set<std::string> configured;
  for (const auto& p : rebuilt.profiles) configured.insert(p.id);
  for (auto it = src.handles->table.begin(); it != src.handles->table.end();) {
    if (it->first == "stub" || configured.contains(it->first)) {
      ++it;
      continue;
    }
    // The key is copied and the handle moved out before the erase, which destroys the entry and
    // invalidates its iterator.
    const std::string route = it->first;
    std::optional<routes::RegistrationHandle> handle = std::move(it->second);
    it = src.handles->table.erase(it);
    // An entry without a registration just leaves the table; the live registry is not touched for
    // it.
    if (!handle) continue;
    std::move(*handle).dispose();
    src.live->remove_configurable(route);
    BRELM_INFO(kReloadTarget, "settings entry removed -- route withdrawn", {{"route", route}});
  }
  co_return true;
}

// The default model re-evaluated against the live routes as start-up
// evaluates it, and every live session told when it changed.
// `warn_dormant_route`: false where nothing the user did prompted the pass
// (start-up has said it once).
asio::awaitable<void> heal_and_announce(const RouteSources& src, bool warn_dormant_route) {
  if (!src.default_model) co_return;
  // The path is captured by value because the read runs on the blocking pool, off this coroutine's
  // thread.
  auto read = [file = src.settings_file] { return config::reload_default_model(file); };
  auto configured = co_await src.blocking->spawn_blocking(std::move(read));
  if (!configured) {
    BRELM_WARN(kReloadTarget, "failed to reload llm.default -- keeping current default",
               {{"error", configured.error().message}});
    co_return;
  }
  const bool changed = co_await server::heal_default_model(
      src.settings_file, *configured, *src.live, *src.default_model, *src.blocking, warn_dormant_route);
  if (changed && src.actors) {
    // No route_id is set, unlike in the channel sync's per-route events: this one tells of the
    // default model, not of one route's list.
    protocol::event::RouteModelsUpdated updated;
    updated.models_source = protocol::event::ModelListSource::kStatic;
    src.actors->broadcast_all(protocol::event::Event{updated});
  }
}

// The user-scope MCP servers brought in line with the file's entries: the
// manager starts new ones, stops those gone and restarts changed ones.
// WARN "failed to reload MCP settings -- keeping current servers" on a file
// that does not read; WARN "MCP settings reload error" when a start failed.
asio::awaitable<void> apply_mcp(WatcherState& st) {
  if (!st.in.mcp) co_return;
  auto read = [file = st.in.routes.settings_file] { return config::reload_mcp_settings(file); };
  auto servers = co_await st.in.routes.blocking->spawn_blocking(std::move(read));
  if (!servers) {
    BRELM_WARN(kReloadTarget, "failed to reload MCP settings -- keeping current servers",
               {{"error", servers.error().message}});
    // Returning here is what keeps the servers running: loading an empty section instead would
    // make the manager stop them all.
    co_return;
  }
  config::McpConfig section;
  for (auto& [name, entry] : *servers) section.servers.insert_or_assign(name, std::move(entry));
  mcp_client::McpStatus loaded = co_await st.in.mcp->load_config(std::move(section));
  if (!loaded) {
    BRELM_WARN(kReloadTarget, "MCP settings reload error",
               {{"error", mcp::sanitize_error(loaded.error())}});
  }
}

// Until the poll period passes or a credential change wakes us; true for
// the wake.
asio::awaitable<bool> next_cycle(WatcherState& st) {
  asio::awaitable<void> slept = st.in.timer->sleep_for(st.in.poll);
  asio::awaitable<void> woken = st.in.credentials_changed.notified();
  const async::RaceEnd end = co_await async::race(std::move(slept), std::move(woken));
  // The index follows the argument order of the race, 0 for the sleep and 1 for the notification;
  // swapping the arguments would invert the result.
  co_return end.first == 1;
}

}  // namespace

// Files each handle under its first route name only, and a later handle with the same first name
// replaces the earlier one. The names are read before the handle is moved from. No lock is taken
// here, so the caller must have the table to itself.
void RouteHandleMap::adopt(std::vector<routes::RegistrationHandle> handles) {
  for (routes::RegistrationHandle& handle : handles) {
    const std::vector<std::string> names = handle.routes();
    if (names.empty()) continue;
    table[names.front()] = std::move(handle);
  }
}

void sync_route_adapters(const config::ProviderProfile& profile, const routes::LlmRegistry& fresh,
                         routes::LlmRegistry& live, RouteHandleMap& handles, bool replace_only) {
  const std::string& route = profile.id;
  if (routes::AdapterPtr adapter = fresh.get(route)) {
    auto entry = handles.table.find(route);
    // An entry may exist without a handle; such a route is treated below like one that has no
    // entry.
    if (entry != handles.table.end() && entry->second) {
      auto replaced = entry->second->replace(adapter, is_channel_route(profile));
      // A per-route refresh may have made the route live anew, outside
      // this table: its adapter is then replaced in place.
      if (!replaced && !live.replace_adapter(route, adapter)) {
        BRELM_WARN(kReloadTarget, "route sync: failed to replace adapter",
                   {{"route", route}, {"error", replaced.error().message}});
      }
    } else if (replace_only) {
      auto replaced = live.replace_adapter(route, adapter);
      if (!replaced) {
        BRELM_WARN(kReloadTarget, "route sync: failed to activate adapter",
                   {{"route", route}, {"error", replaced.error().message}});
      }
    } else {
      // Only this branch adds to the table. The returned handle has to be kept, since the watcher
      // later withdraws a removed route by disposing of it.
      auto registered = live.register_adapter(adapter, is_channel_route(profile));
      if (registered) {
        handles.table[route] = std::move(*registered);
      } else if (!live.replace_adapter(route, adapter)) {  // live outside this table
        BRELM_WARN(kReloadTarget, "route sync: failed to activate adapter",
                   {{"route", route}, {"error", registered.error().message}});
      }
    }
  } else {
    // The table entry stays, so when the route gets an adapter again, its kept handle is tried
    // first.
    live.remove_adapter(route);
    BRELM_DEBUG(kReloadTarget, "route dormant -- live adapter withdrawn", {{"route", route}});
  }
  std::optional<routes::ConfigurableProvider> record;
  for (routes::ConfigurableProvider& p : fresh.list_configurable_providers()) {
    if (p.id == route) record = std::move(p);
  }
  // Done whether or not the route has an adapter, so a dormant route keeps its configurable record
  // as long as the fresh registry lists one.
  if (record) {
    live.register_configurable(std::move(*record));
  } else {
    live.remove_configurable(route);
  }
}

asio::awaitable<void> settings_hot_reload_watcher(SettingsWatcherInputs inputs) {
  // The state lives in this coroutine's frame; the helpers borrow it by reference and are awaited
  // one at a time, so they need no lock among themselves.
  WatcherState st{std::move(inputs), std::nullopt, std::nullopt};
  const std::filesystem::path& file = st.in.routes.settings_file;
  BRELM_DEBUG(kReloadTarget, "settings hot-reload watcher started (LLM routes + web_search + code_mode + MCP servers)",
              {{"path", file.string()},
               {"poll_secs", static_cast<uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(st.in.poll).count())}});
  // The baseline is taken before the first wait, so an unchanged file causes no reload on the
  // first poll.
  st.last = st.in.fingerprint(file);
  for (;;) {
    const bool credentials_changed = co_await next_cycle(st);
    std::optional<config::ConfigFileFingerprint> now = st.in.fingerprint(file);
    const bool settings_changed = fingerprint_changed(st.last, now);
    if (!settings_changed && !credentials_changed) continue;
    // Stored before the work and taken before the file is read: an edit made meanwhile shows up as
    // a change in the next cycle, at worst applied twice but not missed. A file that fails to load
    // is not retried until it changes again or a credential change wakes the loop.
    st.last = now;
    co_await apply_web_search(st);
    apply_code_mode(st);
    // A credential change alone does not reload the servers; the other sections are looked at on
    // either cause.
    if (settings_changed) co_await apply_mcp(st);
    const bool read = co_await apply_routes(st, settings_changed, credentials_changed);
    if (!read) continue;
    co_await heal_and_announce(st.in.routes, true);
  }
}

asio::awaitable<void> channel_model_sync_loop(ChannelSyncInputs inputs) {
  const RouteSources& src = inputs.routes;
  BRELM_DEBUG(kReloadTarget, "channel route model sync loop started",
              {{"sync_secs", static_cast<uint64_t>(
                                 std::chrono::duration_cast<std::chrono::seconds>(inputs.period).count())}});
  // What was last announced for each route. It starts empty, so the first successful pass
  // announces each route that has a fetch result, even one with no models.
  std::map<std::string, routes::model_fetcher::ModelIdentity> announced;
  for (bool first = true;; first = false) {
    if (!first) co_await inputs.timer->sleep_for(inputs.period);
    auto providers = config::reload_llm_settings(src.settings_file);
    std::vector<config::ProviderProfile> entries;
    // Unreadable settings leave `entries` empty and the pass goes on with the presets. Routes
    // known only from the settings are then missing from the profiles and stay as they are,
    // because this loop withdraws nothing for being absent.
    if (providers) entries = std::move(*providers);
    // The period doubles as the allowed cache age. With the default of one hour, a list 90 minutes
    // old is too old here, while the watcher's limit of 7200 seconds still accepts it.
    Rebuilt rebuilt = co_await rebuild_routes(src, entries, inputs.period);
    if (!rebuilt.fresh) {
      BRELM_WARN(kReloadTarget, "channel model sync: failed to rebuild routes",
                 {{"error", std::string("the registry could not be built")}});
      // A failed first pass signals as well, so that a waiter is not held up; the default model
      // has not been re-evaluated in that case. Later passes do not signal.
      if (first && inputs.first_pass_done) (void)inputs.first_pass_done->send(true);
      continue;
    }
    {
      // The inner block releases the table before the broadcasts and the default model's
      // evaluation, neither of which needs it.
      async::MutexGuard locked = co_await src.handles->mu.lock();
      for (const config::ProviderProfile& profile : rebuilt.profiles) {
        sync_route_adapters(profile, *rebuilt.fresh, *src.live, *src.handles, true);
      }
    }
    for (const config::ProviderProfile& profile : rebuilt.profiles) {
      auto result = rebuilt.fetched.find(profile.id);
      if (result == rebuilt.fetched.end()) continue;
      const routes::model_fetcher::FetchResult& fetch = result->second;
      routes::model_fetcher::ModelIdentity identity =
          routes::model_fetcher::model_identity(fetch.models);
      auto last = announced.find(profile.id);
      // Compares identities rather than fetch times, so a refresh that brings the same models
      // stays silent.
      if (last != announced.end() && last->second == identity) continue;
      const uint64_t count = fetch.models.size();
      BRELM_DEBUG(kReloadTarget,
                  count > 0 ? "model list changed -- broadcasting llm/models-updated"
                            : "model list unavailable -- broadcasting llm/models-updated",
                  {{"route", profile.id},
                   {"count", count},
                   {"source", wire_name(fetch.source)}});
      if (src.actors) {
        protocol::event::RouteModelsUpdated updated;
        updated.route_id = profile.id;
        updated.models_source = fetch.source;
        updated.model_count = count;
        updated.fetched_at = fetch.fetched_at;
        src.actors->broadcast_all(protocol::event::Event{std::move(updated)});
      }
      // Updated even when there are no session actors to tell, and only after the event has been
      // built from this fetch.
      announced[profile.id] = std::move(identity);
    }
    co_await heal_and_announce(src, false);
    BRELM_DEBUG(kReloadTarget, "channel model sync pass done");
    // Sent after the default model's evaluation, so that a waiter finds its result in place.
    if (first && inputs.first_pass_done) (void)inputs.first_pass_done->send(true);
  }
}

}  // namespace brelm::app
