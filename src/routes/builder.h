// The route builder: merges the routes of the preset catalogue with the
// `llm` providers of settings.yaml, decides for each route whether it can be
// served now, builds the adapter of every servable route, and fills a fresh
// registry (live adapters, plus a configurable entry for every route with
// the reason of the dormant ones).
//
// A route that cannot be served is never an error of the build: it is
// registered dormant with a one-line reason. Log target "llm::builder".
//
// Adapters are made through an AdapterFactory from an AdapterSpec (the
// route record: API, base URL, resolver, models, connection settings and the
// per-API switches). The default factory builds the chat-completions
// adapter; the responses and Anthropic adapters plug in through the same
// seam once they exist, and until then those routes end dormant with the
// factory's error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "config/llm.h"
#include "llm/adapter.h"
#include "routes/catalog.h"
#include "routes/memory_credential_store.h"
#include "routes/registry.h"

namespace brelm::routes {

using ChannelModels = std::unordered_map<std::string, std::vector<config::ModelInfo>>;

// What one adapter is built from.
struct AdapterSpec {
  config::LlmApi api = config::LlmApi::kOpenAiCompletions;
  llm::AdapterConfig config;  // route id, base URL, resolver, models, HTTP settings, headers
  // chat completions
  bool zai_thinking = false;
  bool send_prompt_cache_key = true;
  // Anthropic messages
  std::optional<std::string> prompt_cache_ttl;
  bool allow_unsigned_thinking_replay = false;
};

using AdapterFactory =
    std::function<base::Result<AdapterPtr, llm::LlmError>(AdapterSpec spec)>;

// Builds the adapter of the route's API (chat completions, responses or
// Anthropic messages) on `executor`.
AdapterFactory default_adapter_factory(boost::asio::any_io_executor executor);

// What the builder needs besides the routes.
struct BuildEnv {
  std::shared_ptr<cred::CredentialStore> store;
  std::shared_ptr<OAuthTokenExchanger> exchanger;  // may be null
  AdapterFactory make_adapter;
};

struct ProviderSwitches {
  bool allow_custom_llm_providers = true;
  bool allow_preset_llm_providers = true;
};

// One route per channel of every preset, in catalogue order: id
// "{preset}-{channel}", display name "{preset name} — {channel label}",
// `provider` and `channel` set, nothing else.
std::vector<config::ProviderProfile> materialize_preset_routes(const catalog::Catalog& presets);

// The automatic routes with the settings profiles merged in, in file order:
// a profile replaces the route with its id in place (whole, no field merge)
// or is appended. Profiles naming a preset log a deprecation warning.
std::vector<config::ProviderProfile> merged_provider_profiles(
    const catalog::Catalog& presets, const std::vector<config::ProviderProfile>& settings);

std::shared_ptr<llm::CredentialResolver> build_resolver_for_profile(
    const config::ProviderProfile& profile, const catalog::Catalog& presets,
    std::shared_ptr<cred::CredentialStore> store, std::shared_ptr<OAuthTokenExchanger> exchanger);

// The route record of a profile; LlmError::Auth for a route that cannot be
// configured (missing base URL, unknown preset or channel).
base::Result<AdapterSpec, llm::LlmError> adapter_spec_for_profile(
    const config::ProviderProfile& profile, const catalog::Catalog& presets, const BuildEnv& env,
    const ChannelModels& channel_models);

base::Result<AdapterPtr, llm::LlmError> build_adapter_with_channel(
    const config::ProviderProfile& profile, const catalog::Catalog& presets, const BuildEnv& env,
    const ChannelModels& channel_models);

// Whether the route has a usable credential (awaits store reads).
boost::asio::awaitable<bool> has_credential(const config::ProviderProfile& profile,
                                            const catalog::Catalog& presets,
                                            cred::CredentialStore& store);

struct BuiltRegistry {
  std::shared_ptr<LlmRegistry> registry;
  std::vector<RegistrationHandle> handles;  // in registration order
};

boost::asio::awaitable<BuiltRegistry> build_registry_with_channels(
    const catalog::Catalog& presets, const std::vector<config::ProviderProfile>& settings,
    const BuildEnv& env, const ChannelModels& channel_models, ProviderSwitches switches);

}  // namespace brelm::routes
