// The LLM route methods: the route listing, route upsert and delete, the
// preset catalogue and the model listing.
//
// These replies describe routes whose headers may carry credentials: a
// header value never leaves here as it is stored (each goes out as "***"),
// and no handler logs its `args` or a profile.
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "config/documents.h"
#include "config/masking.h"
#include "config/records.h"
#include "config/requests.h"
#include "config/settings_reader.h"
#include "llm/adapter.h"
#include "mcp/manager.h"
#include "protocol/admin_requests.h"
#include "protocol/credentials.h"
#include "protocol/records.h"
#include "routes/builder.h"
#include "routes/catalog.h"
#include "routes/default_model.h"
#include "routes/registry.h"
#include "rpc/internal/handlers.h"
#include "rpc/routes.h"
#include "server/default_model.h"
#include "server/state.h"
#include "settings/writer.h"

namespace brelm::rpc {

namespace {

using internal::bad_args;
using internal::bad_request;
using internal::internal_error;
using internal::RemoteResult;
using internal::Reply;

// The profile as a client sees it: every header value masked.
json::Value profile_value(config::ProviderProfile profile) {
  // The profile arrives by value, so masking changes this copy and not the caller's. Header names
  // stay readable, and an empty value is masked like a filled one.
  if (profile.headers) {
    for (auto& [name, value] : *profile.headers) value = std::string(config::kSecretMask);
  }
  auto parsed = json::Value::parse(config::write_json(profile));
  // If the written record does not parse back, the entry shrinks to its id, so one bad profile
  // cannot fail a whole listing.
  return parsed ? std::move(*parsed) : json::Value(json::Object{{"id", profile.id}});
}

// Without efforts, `reasoning` stays the null it starts as instead of an object with an empty
// list: a model with "low" and "high" gives {"efforts":[...]} in that order, one with none gives
// null.
json::Value model_value(const config::ModelInfo& m) {
  json::Value reasoning;
  if (!m.reasoning_efforts.empty()) {
    json::Array efforts;
    for (const config::ReasoningEffort& e : m.reasoning_efforts) {
      efforts.push_back(json::Object{{"id", e.id}, {"name", e.name}});
    }
    reasoning = json::Object{{"efforts", std::move(efforts)}};
  }
  return json::Object{{"id", m.id},
                      {"name", m.name},
                      {"context_window", static_cast<uint64_t>(m.context_window)},
                      {"max_tokens", static_cast<uint64_t>(m.max_tokens)},
                      {"reasoning", std::move(reasoning)}};
}

// A missing `llm` section and a missing `providers` list both come back as an empty vector. The
// result is a copy, so it may outlive the settings it was read from.
std::vector<config::ProviderProfile> explicit_providers(const config::SettingsYaml& settings) {
  if (settings.llm && settings.llm->providers) return *settings.llm->providers;
  return {};
}

}  // namespace

boost::asio::awaitable<routes::catalog::Catalog> load_catalog(const server::AppState& state) {
  // The job captures its own copy of the directory because it runs on a pool thread and must not
  // depend on `state`.
  auto job = [dir = state.config.paths.preset_dir] { return routes::catalog::load_presets(dir); };
  routes::catalog::Catalog presets;
  try {
    presets = co_await state.blocking->spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    presets.clear();  // the pool is shutting down: no catalogue
  }
  co_return presets;
}

boost::asio::awaitable<std::vector<config::ProviderProfile>> load_explicit_providers(
    const server::AppState& state) {
  // The snapshot is held in a local so that the settings it points to stay valid while the entries
  // are copied out.
  const config::SettingsFileReader::Snapshot snapshot = co_await state.settings_reader->read(*state.blocking);
  co_return explicit_providers(*snapshot.settings);
}

std::optional<std::string> route_effective_api_key_ref(const config::ProviderProfile& profile,
                                                       const routes::catalog::Catalog& presets) {
  // A name that is set wins before the catalogue is consulted, so it counts even when the preset
  // or channel is unknown or takes no API key.
  if (profile.api_key_env) return *profile.api_key_env;
  // It takes both names to find a channel. With either one missing, the route is treated as a
  // custom one and gets the derived name.
  if (!profile.provider || !profile.channel) {
    return protocol::credentials::derive_key_ref(profile.id).name;
  }
  const config::LlmPresetCatalogEntry* preset = routes::catalog::find_preset(presets, *profile.provider);
  const config::LlmPresetChannel* channel = preset != nullptr ? preset->channel(*profile.channel) : nullptr;
  if (channel == nullptr) return std::nullopt;
  // The whole list is searched, not just the default strategy: a channel that mainly signs in but
  // also accepts a key still has a key name.
  for (config::AuthStrategyKind kind : channel->supported_auth) {
    if (kind == config::AuthStrategyKind::kApiKeyEnv) {
      return protocol::credentials::derive_key_ref(profile.id).name;
    }
  }
  return std::nullopt;
}

// `name` and `key_ref` are taken by value because the coroutine suspends twice before using them,
// and references to a caller's temporaries could dangle by then. `state` is a reference and must
// outlive the call.
boost::asio::awaitable<std::vector<std::string>> shared_key_ref_warnings(
    const server::AppState& state, std::string name, std::string key_ref) {
  const routes::catalog::Catalog presets = co_await load_catalog(state);
  const std::vector<config::ProviderProfile> explicit_list = co_await load_explicit_providers(state);
  std::vector<std::string> users;
  for (const config::ProviderProfile& route :
       routes::merged_provider_profiles(presets, explicit_list)) {
    // The entry being saved may already be in the file by now, and would otherwise be reported as
    // sharing the key with itself.
    if (route.id == name) continue;
    // Comparing effective names catches sharing that no setting spells out: saving "alpha" without
    // `api_key_env` derives ALPHA_API_KEY, which matches a route "beta" that sets that name
    // explicitly.
    std::optional<std::string> ref = route_effective_api_key_ref(route, presets);
    if (ref && *ref == key_ref) users.push_back("llm route '" + route.id + "'");
  }
  if (state.mcp) {
    for (const mcp::McpStatusRow& row : state.mcp->list()) {
      if (row.name == name) continue;
      // The shared pointer keeps the supervisor alive while `api_key` below points into its
      // configuration. A row whose server can no longer be found is skipped.
      std::shared_ptr<mcp::ConnectionSupervisor> server = state.mcp->get(row.name);
      if (!server || !server->config().common().auth) continue;
      const auto* api_key = std::get_if<config::McpApiKeyAuth>(&server->config().common().auth->value);
      if (api_key == nullptr) continue;
      // A server without a `key_ref` falls back to a name derived from its own name by the same
      // function routes use, so the two kinds can be compared directly.
      const std::string ref =
          api_key->key_ref ? *api_key->key_ref : protocol::credentials::derive_key_ref(row.name).name;
      if (ref == key_ref) users.push_back("mcp server '" + row.name + "'");
    }
  }
  co_return users;
}

namespace internal {

// The shared no-argument reader also takes null; these methods refuse it.
std::optional<std::string> no_args_error(const json::Value& args, std::string_view record) {
  if (args.is_null()) return "invalid type: null, expected struct " + std::string(record);
  // An empty array passes, and so does an object with unknown fields; [1] or 7 gives an error
  // message.
  auto read = protocol::parse_record<protocol::NoArgsRequest>(args);
  if (!read) return read.error().message;
  return std::nullopt;
}

// Joins two views: the entries come from the settings file and the presets, while `live` and
// `error` come from the running registry. A route just saved is therefore listed at once, with
// `live` false and no `error`, until the registry takes it in.
Reply handle_routes_list(json::Value args, const server::AppState& state) {
  if (auto error = no_args_error(args, "RoutesListRequest")) {
    co_return bad_request("invalid args: " + *error);
  }
  const std::vector<config::ProviderProfile> explicit_list = co_await load_explicit_providers(state);
  const routes::catalog::Catalog presets = co_await load_catalog(state);
  const std::vector<config::ProviderProfile> merged =
      routes::merged_provider_profiles(presets, explicit_list);

  std::set<std::string, std::less<>> live;
  for (routes::ProviderListing& p : state.llm->list_providers()) live.insert(std::move(p.route));
  // The error is optional: a configurable route without one is stored as empty, and the reply then
  // leaves `error` out, as it does for a route the registry does not know.
  std::unordered_map<std::string, std::optional<std::string>> errors;
  for (routes::ConfigurableProvider& c : state.llm->list_configurable_providers()) {
    errors.insert_or_assign(std::move(c.id), std::move(c.error));
  }
  std::set<std::string, std::less<>> declared;
  for (const config::ProviderProfile& p : explicit_list) declared.insert(p.id);

  json::Array out;
  for (const config::ProviderProfile& profile : merged) {
    json::Object entry;
    entry.insert_or_assign("live", live.contains(profile.id));
    if (auto it = errors.find(profile.id); it != errors.end() && it->second) {
      entry.insert_or_assign("error", *it->second);
    }
    entry.insert_or_assign("origin", profile.provider ? "preset" : "custom");
    // `auto` and `origin` are independent. A preset route that also has an entry in settings.yaml
    // has `origin` "preset" but `auto` false.
    entry.insert_or_assign("auto", !declared.contains(profile.id));
    entry.insert_or_assign("provider", profile_value(profile));
    out.push_back(std::move(entry));
  }
  co_return RemoteResult::ok(json::Object{{"routes", std::move(out)}});
}

namespace {

// A header sent back exactly as the mask ("***", as the listing shows it)
// keeps the value stored under that name, so that a listed route can be
// edited and saved without its secrets; a masked header with no stored
// value is written as sent.
void keep_masked_headers(config::ProviderProfile& profile,
                         const std::vector<config::ProviderProfile>& stored) {
  // Headers left out of the request are not copied over from the stored entry; just those sent as
  // the mask are filled in.
  if (!profile.headers) return;
  const config::ProviderProfile* before = nullptr;
  for (const config::ProviderProfile& p : stored) {
    if (p.id == profile.id) before = &p;  // the later entry is the one in force
  }
  if (before == nullptr || !before->headers) return;
  for (auto& [name, value] : *profile.headers) {
    // Example: with X-Secret stored as "abc", sending X-Secret "***" and X-New "***" yields "abc"
    // for the first and leaves "***" for the second.
    if (value != config::kSecretMask) continue;
    if (auto it = before->headers->find(name); it != before->headers->end()) value = it->second;
  }
}

}  // namespace

// The order matters: every refusal comes before the write, the stored headers are read before it,
// and the shared-key check follows it, so sharing a key produces a warning and never blocks the
// save.
Reply handle_routes_upsert(json::Value args, const server::AppState& state) {
  auto request = config::read_json_value<config::RoutesUpsertRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // The settings reader lets an entry's `id` default; a request must name it.
  const json::Value* sent = args.is_array() ? &args.as_array()[0] : args.find("provider");
  if (sent == nullptr || sent->find("id") == nullptr) {
    co_return bad_request("invalid args: missing field `id`");
  }
  config::ProviderProfile& profile = request->provider;
  // The comparison is exact: "stub" is refused, while "Stub" is an ordinary id.
  if (profile.id.empty() || profile.id == "stub") co_return bad_request("invalid route id");
  if (profile.provider) {
    co_return bad_request(
        "preset channels are auto-configured -- this route already exists; set a credential "
        "instead (credentials/set-api-key or credentials/store-grant)");
  }
  // Worked out before `profile` is moved into the writer. Routes naming a preset were refused
  // above, so the rule for custom routes is enough and no catalogue is needed.
  const std::string key_ref =
      profile.api_key_env ? *profile.api_key_env
                          : protocol::credentials::derive_key_ref(profile.id).name;
  if (profile.headers) {
    // This has to happen before the write: afterwards the file would hold the mask itself and the
    // stored value would be lost.
    const std::vector<config::ProviderProfile> stored = co_await load_explicit_providers(state);
    keep_masked_headers(profile, stored);
  }
  // `profile` refers into the request and is moved from in the next statement, so the id needed
  // for the check and the reply is copied first.
  std::string id = profile.id;
  settings::WriterResult<bool> created =
      co_await state.settings_writer->upsert_llm_provider(std::move(profile));
  if (!created) {
    co_return internal_error("failed to persist to settings.yaml: " + created.error().message);
  }
  const std::vector<std::string> users = co_await shared_key_ref_warnings(state, id, key_ref);
  // `created` is false when an existing entry was replaced, which is still a success.
  json::Object out{{"id", id}, {"created", *created}};
  if (!users.empty()) {
    std::string warning = "api key ref '" + key_ref + "' is also used by ";
    for (size_t i = 0; i < users.size(); ++i) {
      if (i > 0) warning += ", ";
      warning += users[i];
    }
    warning += " \u2014 fine if intentional (same key); otherwise set an explicit api_key_env";
    out.insert_or_assign("warning", std::move(warning));
  }
  co_return RemoteResult::ok(std::move(out));
}

Reply handle_routes_delete(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::RoutesDeleteRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  // An id with no entry in the file, such as an automatic preset route, is answered with `deleted`
  // false and not with an error.
  settings::WriterResult<bool> deleted =
      co_await state.settings_writer->delete_llm_provider(std::move(request->id));
  if (!deleted) {
    co_return internal_error("failed to persist to settings.yaml: " + deleted.error().message);
  }
  co_return RemoteResult::ok(json::Object{{"deleted", *deleted}});
}

Reply handle_presets_list(json::Value args, const server::AppState& state) {
  if (auto error = no_args_error(args, "PresetsListRequest")) {
    co_return bad_request("invalid args: " + *error);
  }
  const routes::catalog::Catalog presets = co_await load_catalog(state);
  json::Array out;
  for (const config::LlmPresetCatalogEntry& preset : presets) {
    auto value = json::Value::parse(config::write_json(preset));
    // One preset that cannot be encoded fails the whole reply; no partial catalogue is sent.
    if (!value) co_return internal_error("failed to encode response: " + value.error().message);
    out.push_back(std::move(*value));
  }
  co_return RemoteResult::ok(json::Object{{"presets", std::move(out)}});
}

// Takes no arguments, so whatever the client sends is ignored. Routes are collected first, then
// each lands in exactly one of `groups` or `failures`, and the default selection is added last.
Reply handle_models_list(const server::AppState& state) {
  struct Candidate {
    std::string id;
    std::string name;
    std::optional<std::string> error;
    bool preset = false;
    routes::AdapterPtr adapter;
    llm::ModelList models;
    std::string remedy{};  // what brings a dormant route to life ("set VAR")
  };
  const routes::LlmRegistry& registry = *state.llm;
  // The route llm.default names: when it waits for its key, a client
  // says which variable brings the user's own choice to life.
  std::string configured_route;
  // Without a reader or a pool the name stays empty, and the reply is built without pointing out
  // the user's configured route.
  if (state.settings_reader && state.blocking) {
    const config::SettingsFileReader::Snapshot snapshot =
        co_await state.settings_reader->read(*state.blocking);
    if (snapshot.settings->llm && snapshot.settings->llm->default_model) {
      configured_route = snapshot.settings->llm->default_model->provider;
    }
  }
  std::vector<Candidate> candidates;
  std::set<std::string, std::less<>> configurable;
  for (auto& [entry, adapter] : registry.paired_providers()) {
    configurable.insert(entry.id);
    // The remedy is computed from the complete entry, so this must stay ahead of the line that
    // moves `entry.error` away.
    std::string remedy = routes::default_model::dormant_remedy(entry);
    candidates.push_back({entry.id, entry.display_name, std::move(entry.error),
                          entry.preset_backed, std::move(adapter), {}, std::move(remedy)});
  }
  for (routes::ProviderListing& p : registry.list_providers()) {
    // Routes already collected above are skipped so that none appears twice. The remaining ones
    // have no display name here, so the route id serves as both.
    if (configurable.contains(p.route)) continue;
    routes::AdapterPtr adapter = registry.get(p.route);
    candidates.push_back({p.route, p.route, std::nullopt, p.preset_backed, std::move(adapter), {}});
  }

  json::Array groups, failures;
  for (Candidate& c : candidates) {
    // A route without an adapter keeps an empty model list and so falls through to one of the
    // failure messages.
    if (c.adapter) c.models = c.adapter->list_models();
    json::Object entry{{"id", c.id}, {"name", c.name}, {"origin", c.preset ? "preset" : "custom"}};
    // The cases run from most to least specific. An error wins even if the adapter still lists
    // models, so a dormant route with a cached list is reported as a failure.
    if (c.error) {
      entry.insert_or_assign("message", *c.error);
      if (!c.remedy.empty()) entry.insert_or_assign("remedy", c.remedy);
      if (c.id == configured_route) entry.insert_or_assign("configured_default", true);
    } else if (!c.models.empty()) {
      json::Array models;
      for (const config::ModelInfo& m : c.models) models.push_back(model_value(m));
      entry.insert_or_assign("models", std::move(models));
      groups.push_back(std::move(entry));
      // `entry` has just been moved into `groups`; without this jump the emptied object would also
      // be pushed to `failures`.
      continue;
    } else if (std::optional<std::string> fetch = registry.fetch_error(c.id)) {
      // Reached just when the list is empty: a failed fetch goes unmentioned while the adapter
      // still has models to offer.
      entry.insert_or_assign("message", "model list unavailable: " + *fetch);
    } else if (c.preset) {
      entry.insert_or_assign("message",
                             "signed in but no models available -- refresh the model list or "
                             "check the provider/network");
    } else {
      entry.insert_or_assign("message", "no models configured for this provider");
    }
    failures.push_back(std::move(entry));
  }

  config::ModelSelection chosen = state.default_model->get();
  // A selection missing either half is replaced as a whole, reasoning effort included, so a
  // provider is never paired with a model chosen for another one.
  if (chosen.provider.empty() || chosen.model.empty()) {
    chosen = routes::default_model::resolve_default_model(registry, std::nullopt).selection();
  }
  // Stays null when no effort is chosen, so the `reasoning_effort` key is present either way.
  json::Value effort;
  if (chosen.reasoning_effort) effort = *chosen.reasoning_effort;
  json::Array routable;
  // Filled from the registry's listing regardless of the grouping above, so a registered route
  // whose model list is empty appears both here and in `failures`.
  for (routes::ProviderListing& p : registry.list_providers()) routable.push_back(std::move(p.route));

  json::Object out;
  out.insert_or_assign("default", json::Object{{"provider", chosen.provider},
                                               {"model", chosen.model},
                                               {"reasoning_effort", std::move(effort)}});
  out.insert_or_assign("routable_providers", std::move(routable));
  out.insert_or_assign("groups", std::move(groups));
  out.insert_or_assign("failures", std::move(failures));
  co_return RemoteResult::ok(std::move(out));
}

}  // namespace internal
}  // namespace brelm::rpc
