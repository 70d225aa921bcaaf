/*
 * Turns preset channels and settings profiles into a registry of live adapters and dormant
 * entries. Profiles are merged first; each then passes validation, the build switches and a
 * credential check before an AdapterSpec is made and handed to the factory in BuildEnv. The first
 * check that fails puts its reason into the route's configurable entry, and the loop goes on with
 * the next route. has_credential and build_resolver_for_profile both choose where a key comes
 * from, so a change to one usually needs the same change in the other.
 */
#include "routes/builder.h"

#include <fmt/format.h>

#include "log/log.h"
#include "serde/serde.h"

namespace brelm::routes {

namespace {

constexpr std::string_view kTarget = "llm::builder";
// These defaults apply to models listed in a profile without their own limits. Models taken from
// ChannelModels are used as they are.
constexpr std::uint32_t kDefaultContextWindow = 262144;
constexpr std::uint32_t kDefaultMaxTokens = 32768;

using config::AuthStrategyKind;
using config::LlmApi;
using config::ProviderProfile;
using llm::LlmError;

// Null covers three cases: a custom profile, an unknown preset, and a preset without that channel.
// Callers here read null as "no channel rules apply" and fall back to key-based authentication.
// The pointer is borrowed, not owned.
const config::LlmPresetChannel* channel_of(const ProviderProfile& p, const catalog::Catalog& presets) {
  if (!p.provider || !p.channel) return nullptr;
  const auto* preset = catalog::find_preset(presets, *p.provider);
  return preset ? preset->channel(*p.channel) : nullptr;
}

std::string api_name(LlmApi api) {
  switch (api) {
    case LlmApi::kOpenAiCompletions: return "openai-completions";
    case LlmApi::kOpenAiResponses: return "openai-responses";
    case LlmApi::kAnthropicMessages: return "anthropic-messages";
  }
  // Reached when the value matches no enumerator, which a cast can produce. The switch has no
  // default, so compilers can warn when a new API is not handled.
  return "unknown";
}

// Fills the gaps of a settings model: the name falls back to the id, the input to text, and the
// limits to the constants above. Output is set to text whatever the profile says.
config::ModelInfo model_from_profile(const config::ModelProfile& m) {
  config::ModelInfo info;
  info.id = m.id;
  info.name = m.name.value_or(m.id);
  info.context_window = m.context_window.value_or(kDefaultContextWindow);
  info.max_tokens = m.max_tokens.value_or(kDefaultMaxTokens);
  info.input_modalities = m.input.value_or(std::vector<config::Modality>{config::Modality::kText});
  info.output_modalities = {config::Modality::kText};
  if (m.reasoning_efforts) {
    // reasoning_efforts can be set and still hold no level list, in which case levels() is null
    // and the model gets no efforts. Otherwise each map entry gives its key twice, as the first
    // two fields, and its value as the third.
    if (const auto* levels = m.reasoning_efforts->levels()) {
      for (const auto& [id, wire] : *levels) info.reasoning_efforts.push_back({id, id, wire});
    }
  }
  return info;
}

}  // namespace

AdapterFactory default_adapter_factory(boost::asio::any_io_executor executor) {
  // The executor is captured by value, so the factory can be kept after the caller's copy is gone.
  // The spec is also taken by value, which lets each case move the configuration out of it. Each
  // case passes on just the switches of its own API, so the cache lifetime, for instance, has no
  // effect on a chat completions route.
  return [executor](AdapterSpec spec) -> base::Result<AdapterPtr, LlmError> {
    switch (spec.api) {
      case LlmApi::kOpenAiCompletions: {
        auto a = llm::OpenAiCompletionsAdapter::create(executor, std::move(spec.config),
                                                       spec.zai_thinking,
                                                       spec.send_prompt_cache_key);
        if (!a) return base::Fail(std::move(a).error());
        return AdapterPtr(std::move(*a));
      }
      case LlmApi::kOpenAiResponses: {
        auto a = llm::OpenAiResponsesAdapter::create(executor, std::move(spec.config));
        if (!a) return base::Fail(std::move(a).error());
        return AdapterPtr(std::move(*a));
      }
      case LlmApi::kAnthropicMessages: {
        auto a = llm::AnthropicAdapter::create(executor, std::move(spec.config),
                                               std::move(spec.prompt_cache_ttl),
                                               spec.allow_unsigned_thinking_replay);
        if (!a) return base::Fail(std::move(a).error());
        return AdapterPtr(std::move(*a));
      }
    }
    // Each case above returns, so this is reached for an API value that none of them matches. The
    // caller turns the error into a dormant route.
    return base::Fail(
        LlmError::provider(fmt::format("no {} adapter in this build", api_name(spec.api))));
  };
}

// Preset "p" with channel "b" gives the id "p-b", the string that settings entries and
// ChannelModels must match. The base URL and API are not copied; adapter_spec_for_profile looks
// them up in the catalogue through provider and channel.
std::vector<ProviderProfile> materialize_preset_routes(const catalog::Catalog& presets) {
  std::vector<ProviderProfile> out;
  for (const auto& preset : presets) {
    for (const auto& channel : preset.channels) {
      ProviderProfile p;
      p.id = fmt::format("{}-{}", preset.id, channel.id);
      p.display_name = fmt::format("{} \u2014 {}", preset.name, channel.label);
      p.provider = preset.id;
      p.channel = channel.id;
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<ProviderProfile> merged_provider_profiles(const catalog::Catalog& presets,
                                                      const std::vector<ProviderProfile>& settings) {
  std::vector<ProviderProfile> out = materialize_preset_routes(presets);
  for (const ProviderProfile& s : settings) {
    // The search covers routes appended by earlier settings too, not just the automatic ones. If
    // two settings profiles share an id, the later one therefore takes the earlier one's place and
    // the list does not grow.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.id == s.id; });
    if (it != out.end()) {
      // The warning depends on the profile naming a preset. A custom profile that takes over an
      // automatic id replaces it without a message.
      if (s.provider) {
        BRELM_WARN(kTarget,
                   "deprecated preset entry in settings.yaml overrides the auto route -- preset "
                   "channels are auto-configured; remove the entry (activation is credentials-only)",
                   {{"route", s.id}});
      }
      *it = s;
    } else {
      if (s.provider) {
        BRELM_WARN(kTarget,
                   "deprecated explicit preset entry in settings.yaml (no matching auto route) -- "
                   "honored; remove it and set a credential instead",
                   {{"route", s.id}});
      }
      out.push_back(s);
    }
  }
  return out;
}

std::shared_ptr<llm::CredentialResolver> build_resolver_for_profile(
    const ProviderProfile& profile, const catalog::Catalog& presets,
    std::shared_ptr<cred::CredentialStore> store, std::shared_ptr<OAuthTokenExchanger> exchanger) {
  const config::LlmPresetChannel* channel = channel_of(profile, presets);
  std::optional<cred::CredentialRef> explicit_ref;
  auth::AuthSource source;
  // The order sets precedence: a key name given in the profile beats the channel's default
  // authentication, and a name derived from the route id is the last resort. Custom profiles have
  // no channel, so they use the first or the last branch.
  if (profile.api_key_env) {
    // explicit_ref is filled in this branch alone, which lets the resolver tell a configured name
    // from a derived one. The source gets its own copy because explicit_ref is moved into the
    // resolver later.
    explicit_ref = cred::CredentialRef{*profile.api_key_env};
    source = auth::ApiKeyEnvSource{*explicit_ref};
  } else if (channel && channel->default_auth == AuthStrategyKind::kUserGrant) {
    source = auth::UserGrantSource{};
  } else if (channel && channel->default_auth == AuthStrategyKind::kProviderOAuth) {
    source = auth::ProviderOAuthSource{};
  } else {
    source = auth::ApiKeyEnvSource{cred::derive_key_ref(profile.id)};
  }
  StoreCredentialResolver resolver(profile.id, cred::CredentialScope::kLlm, std::move(explicit_ref),
                                   std::move(source), std::move(store));
  // Refresh support needs both an issuer on the channel and an exchanger. The chosen source is not
  // consulted, so a route with an explicit key name gets it as well when both are present.
  if (channel && channel->oauth && exchanger) {
    return std::make_shared<StoreCredentialResolver>(
        std::move(resolver).with_oauth(std::move(exchanger), *channel->oauth));
  }
  return std::make_shared<StoreCredentialResolver>(std::move(resolver));
}

base::Result<AdapterSpec, LlmError> adapter_spec_for_profile(const ProviderProfile& profile,
                                                             const catalog::Catalog& presets,
                                                             const BuildEnv& env,
                                                             const ChannelModels& channel_models) {
  AdapterSpec spec;
  // A missing provider is what marks a profile as custom. Such a profile must bring its own base
  // URL, and its API defaults to chat completions. For a preset route both values come from the
  // catalogue, and those in the profile are not read.
  if (!profile.provider) {
    if (!profile.base_url) {
      return base::Fail(
          LlmError::auth(fmt::format("custom provider '{}' missing base_url", profile.id)));
    }
    spec.config.base_url = *profile.base_url;
    spec.api = profile.api.value_or(LlmApi::kOpenAiCompletions);
  } else {
    const auto* preset = catalog::find_preset(presets, *profile.provider);
    if (!preset) {
      return base::Fail(LlmError::auth(fmt::format("preset '{}' not found", *profile.provider)));
    }
    if (!profile.channel) {
      return base::Fail(
          LlmError::auth(fmt::format("preset route '{}' missing channel", profile.id)));
    }
    const auto* channel = preset->channel(*profile.channel);
    if (!channel) {
      return base::Fail(LlmError::auth(fmt::format("channel '{}' not found in preset '{}'",
                                                   *profile.channel, *profile.provider)));
    }
    spec.config.base_url = channel->base_url;
    spec.api = preset->api;
  }
  spec.config.provider_name = profile.id;
  spec.config.credentials = build_resolver_for_profile(profile, presets, env.store, env.exchanger);
  // Models listed in the profile win, and a list that is present but empty still counts as listed.
  // Cached channel models are looked up by route id for preset routes only, so a custom route
  // without a list ends up with no models.
  if (profile.models) {
    for (const auto& m : *profile.models) spec.config.models.push_back(model_from_profile(m));
  } else if (profile.provider) {
    if (auto it = channel_models.find(profile.id); it != channel_models.end()) {
      spec.config.models = it->second;
    }
  }
  // The defaults are 60 seconds for the request and 300 seconds for an idle stream.
  spec.config.http.timeout = llm::Millis(profile.timeout_ms.value_or(60000));
  spec.config.http.stream_idle_timeout = llm::Millis(profile.stream_idle_timeout_ms.value_or(300000));
  // A policy is taken whole, so its retry count and mode come together. Without one, the route
  // gets 10 retries in normal mode.
  if (profile.retry_policy) {
    spec.config.http.max_retries = profile.retry_policy->max_retries;
    spec.config.http.retry_mode = profile.retry_policy->mode;
  } else {
    spec.config.http.max_retries = 10;
    spec.config.http.retry_mode = config::RetryMode::kNormal;
  }
  if (profile.headers) {
    for (const auto& [name, value] : *profile.headers) spec.config.headers.push_back({name, value});
  }
  spec.zai_thinking = profile.thinking_format == config::ThinkingFormat::kZai;
  // The two optional switches default in opposite directions: the prompt cache key is sent unless
  // turned off, and unsigned thinking is replayed only if turned on.
  spec.send_prompt_cache_key = profile.prompt_cache_key.value_or(true);
  spec.prompt_cache_ttl = profile.prompt_cache_ttl;
  spec.allow_unsigned_thinking_replay = profile.allow_unsigned_thinking_replay.value_or(false);
  return spec;
}

base::Result<AdapterPtr, LlmError> build_adapter_with_channel(const ProviderProfile& profile,
                                                              const catalog::Catalog& presets,
                                                              const BuildEnv& env,
                                                              const ChannelModels& channel_models) {
  auto spec = adapter_spec_for_profile(profile, presets, env, channel_models);
  if (!spec) return base::Fail(std::move(spec).error());
  // make_adapter must be set by this point, as calling an empty std::function throws. A
  // configuration error has already returned above without touching the factory.
  return env.make_adapter(std::move(*spec));
}

// Arguments of awaited calls are named locals: GCC 12 mishandles the
// lifetime of temporaries inside a co_await expression.
boost::asio::awaitable<bool> has_credential(const ProviderProfile& profile,
                                            const catalog::Catalog& presets,
                                            cred::CredentialStore& store) {
  // A named key decides the answer alone. If it does not resolve, the result is false even when
  // the route has a stored record.
  if (profile.api_key_env) {
    const cred::CredentialRef ref{*profile.api_key_env};
    std::optional<std::string> secret = co_await store.resolve(ref);
    co_return secret.has_value();
  }
  const cred::CredentialKey own_key = route_record_key(profile.id);
  std::optional<cred::CredentialRecord> own = co_await store.read_record(own_key);
  // A record under the route's own key is final too: a grant counts as usable, and an API key
  // record counts if it holds a key. One without a key ends in false and does not fall through to
  // the derived name. std::get relies on these being the two record kinds; a third would throw
  // here.
  if (own) {
    if (std::holds_alternative<cred::GrantRecord>(*own)) co_return true;
    co_return std::get<cred::ApiKeyRecord>(*own).key.has_value();
  }
  const config::LlmPresetChannel* channel = channel_of(profile, presets);
  // This kind of channel uses the user's session record, which is not tied to the route id, and it
  // must be a grant.
  if (channel && channel->default_auth == AuthStrategyKind::kUserGrant) {
    const cred::CredentialKey session_key = user_session_key();
    std::optional<cred::CredentialRecord> session = co_await store.read_record(session_key);
    co_return session && std::holds_alternative<cred::GrantRecord>(*session);
  }
  // The route's own record was the place for a provider grant, and it was found missing above.
  // Returning here keeps a derived key name from making the route look usable.
  if (channel && channel->default_auth == AuthStrategyKind::kProviderOAuth) co_return false;
  // This must stay the same derivation as the last branch of build_resolver_for_profile. Otherwise
  // a route could go live with a resolver that looks under another name.
  const cred::CredentialRef derived = cred::derive_key_ref(profile.id);
  std::optional<std::string> secret = co_await store.resolve(derived);
  co_return secret.has_value();
}

// The reference arguments are used after suspension points, so the caller must keep them alive
// until the awaitable completes. Routes are handled one after another, which keeps the
// registration order equal to the merged order.
boost::asio::awaitable<BuiltRegistry> build_registry_with_channels(
    const catalog::Catalog& presets, const std::vector<ProviderProfile>& settings,
    const BuildEnv& env, const ChannelModels& channel_models, ProviderSwitches switches) {
  BuiltRegistry out{LlmRegistry::create(), {}};
  LlmRegistry& registry = *out.registry;
  // The merged list is a temporary, but the range-for holds it for the whole loop, so profile
  // stays valid across the co_await below.
  for (const ProviderProfile& profile : merged_provider_profiles(presets, settings)) {
    // These ids are skipped outright and do not even get a dormant entry.
    if (profile.id.empty() || profile.id == "stub") continue;
    const bool preset_backed = profile.provider.has_value();
    // The error starts out empty, and an entry registered that way carries no dormant reason. Each
    // failing check fills it before moving the entry into the registry.
    ConfigurableProvider entry{profile.id, profile.display_name.value_or(profile.id), std::nullopt,
                               preset_backed, config::api_key_ref(profile, channel_of(profile, presets))};
    // Validation comes before the build switches, so an invalid profile reports its own error even
    // if its kind of provider is disabled.
    if (auto valid = config::validate_profile(profile, presets); !valid) {
      entry.error = valid.error();
      registry.register_configurable(std::move(entry));
      BRELM_WARN(kTarget, "profile validation failed -- registered as dormant",
                 {{"provider", profile.id}});
      continue;
    }
    if (!preset_backed && !switches.allow_custom_llm_providers) {
      entry.error = "custom LLM providers disabled by build profile";
      registry.register_configurable(std::move(entry));
      continue;
    }
    if (preset_backed && !switches.allow_preset_llm_providers) {
      entry.error = "preset LLM providers disabled by build profile";
      registry.register_configurable(std::move(entry));
      continue;
    }
    // Checking the credential before building avoids making an adapter for a route that has
    // nothing to authenticate with. The store is dereferenced here, so it must not be null once a
    // route gets this far.
    const bool credential = co_await has_credential(profile, presets, *env.store);
    if (!credential) {
      entry.error = std::string(kNoCredentialReason);
      registry.register_configurable(std::move(entry));
      BRELM_DEBUG(kTarget, "route dormant -- no credential configured", {{"route", profile.id}});
      continue;
    }
    auto adapter = build_adapter_with_channel(profile, presets, env, channel_models);
    if (!adapter) {
      entry.error = adapter.error().message;
      // The log call reads entry.error, so it has to come before the entry is moved into the
      // registry.
      BRELM_WARN(kTarget, "adapter build failed -- registered as dormant",
                 {{"provider", profile.id}, {"error", *entry.error}});
      registry.register_configurable(std::move(entry));
      continue;
    }
    registry.register_configurable(std::move(entry));
    auto handle = registry.register_adapter(std::move(*adapter), preset_backed);
    // A handle is kept when the registration succeeded, so the list can be shorter than the set of
    // routes.
    if (handle) out.handles.push_back(std::move(*handle));
  }
  co_return out;
}

}  // namespace brelm::routes
