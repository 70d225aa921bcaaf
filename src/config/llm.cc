/*
 * Validates LLM routes, works out how they authenticate and renders them as text. Validation
 * checks the models' reasoning levels first, then splits on `provider`: when set, the route is
 * matched against the catalogue passed in; when unset, it must describe itself fully. The choice
 * of authentication follows one precedence in both `resolve_auth` and `api_key_ref`, and
 * validation relies on the former, so a change to one has to be carried to the other.
 */
#include "config/llm.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "config/records_impl.h"
#include "config/requests.h"

namespace brelm::config {

namespace {

using Check = base::Result<void, std::string>;

// An absent field and a plain true or false both pass, because `levels()` gives null unless the
// variant holds a map. `route` is used only in the messages.
Check check_reasoning_efforts(const ModelProfile& model, const std::string& route) {
  if (!model.reasoning_efforts) return {};
  const ReasoningEfforts::Levels* levels = model.reasoning_efforts->levels();
  if (!levels) return {};
  if (levels->empty()) {
    return base::Fail(fmt::format(
        "model '{}' on provider '{}' has an empty reasoning_efforts; declare the offered "
        "levels, set false for a non-reasoning model, or omit the field",
        model.id, route));
  }
  // The map iterates in name order, so that decides which fault is reported: with low: null and
  // high: "", the message is about high.
  for (const auto& [name, wire] : *levels) {
    if (!wire) {
      if (name == "off") continue;
      return base::Fail(fmt::format(
          "model '{}' on provider '{}' reasoning_efforts.{} needs the wire value dispatch "
          "should send; only 'off' may leave it empty",
          model.id, route, name));
    }
    // Applies to 'off' too: null is its way to send nothing, while "" counts as a value and is
    // refused.
    if (wire->empty()) {
      return base::Fail(
          fmt::format("model '{}' on provider '{}' reasoning_efforts.{} must not be an empty string",
                      model.id, route, name));
    }
  }
  // {off: null} alone fails here, whereas {high: "high"} alone or off together with high passes.
  if (levels->size() == 1 && levels->begin()->first == "off") {
    return base::Fail(fmt::format(
        "model '{}' on provider '{}' reasoning_efforts offers no level beyond 'off'; declare a "
        "thinking level, or set reasoning_efforts to false for a non-reasoning model",
        model.id, route));
  }
  return {};
}

}  // namespace

// The result points into `channels`, so it is valid only while this entry lives and that vector is
// unchanged.
const LlmPresetChannel* LlmPresetCatalogEntry::channel(std::string_view channel_id) const {
  for (const LlmPresetChannel& c : channels) {
    if (c.id == channel_id) return &c;
  }
  return nullptr;
}

// An explicit name wins even when the channel defaults to another strategy. A null channel skips
// the second test, so a custom route still gets a name derived from its id.
std::optional<std::string> api_key_ref(const ProviderProfile& profile,
                                       const LlmPresetChannel* channel) {
  if (profile.api_key_env) return *profile.api_key_env;
  if (channel && channel->default_auth != AuthStrategyKind::kApiKeyEnv) return std::nullopt;
  return protocol::credentials::derive_key_ref(profile.id).name;
}

AuthStrategyKind resolve_auth(const ProviderProfile& profile, const LlmPresetChannel* channel) {
  if (profile.api_key_env) return AuthStrategyKind::kApiKeyEnv;
  if (channel) return channel->default_auth;
  return AuthStrategyKind::kApiKeyEnv;
}

base::Result<void, std::string> validate_profile(
    const ProviderProfile& p, const std::vector<LlmPresetCatalogEntry>& catalog) {
  if (p.models) {
    for (const ModelProfile& m : *p.models) {
      if (auto st = check_reasoning_efforts(m, p.id); !st) return st;
    }
  }
  if (p.provider) {
    const LlmPresetCatalogEntry* entry = nullptr;
    for (const LlmPresetCatalogEntry& e : catalog) {
      if (e.id == *p.provider) {
        entry = &e;
        break;
      }
    }
    if (!entry) {
      return base::Fail(fmt::format("preset '{}' not found in built-in catalog", *p.provider));
    }
    // Must come before the lookup below, which dereferences `channel`.
    if (!p.channel) return base::Fail(fmt::format("preset route '{}' must set `channel`", p.id));
    const LlmPresetChannel* channel = entry->channel(*p.channel);
    if (!channel) {
      return base::Fail(
          fmt::format("channel '{}' not found in preset '{}'", *p.channel, *p.provider));
    }
    if (p.base_url) {
      return base::Fail(fmt::format(
          "preset route '{}' must not set `base_url` (inherited from channel '{}')", p.id,
          *p.channel));
    }
    // A route that sets `api_key_env` resolves to an API key whatever the channel's default, so it
    // fails if the channel doesn't list that strategy.
    AuthStrategyKind kind = resolve_auth(p, channel);
    bool supported = false;
    std::string allowed;
    // Runs through the whole list even after a match, since it also builds the text for the
    // message. An empty list supports nothing and fails.
    for (AuthStrategyKind k : channel->supported_auth) {
      supported = supported || k == kind;
      if (!allowed.empty()) allowed += ", ";
      allowed += protocol::credentials::display_name(k);
    }
    if (!supported) {
      return base::Fail(fmt::format("auth '{}' not supported on channel '{}' (allowed: [{}])",
                                    protocol::credentials::display_name(kind), channel->id, allowed));
    }
    // The preset's own api decides here, not the profile's `api`.
    if (p.thinking_format && entry->api != LlmApi::kOpenAiCompletions) {
      return base::Fail(fmt::format(
          "provider '{}' sets `thinking_format` but preset '{}' api is not `openai-completions`",
          p.id, *p.provider));
    }
    return {};
  }
  if (p.channel) {
    return base::Fail(fmt::format(
        "custom provider '{}' must not set `channel` (only preset routes have channels)", p.id));
  }
  if (!p.base_url) return base::Fail(fmt::format("custom provider '{}' requires `base_url`", p.id));
  if (!p.api) return base::Fail(fmt::format("custom provider '{}' requires `api`", p.id));
  if (!p.models || p.models->empty()) {
    return base::Fail(fmt::format(
        "custom provider '{}' requires a non-empty `models` list (custom providers serve a "
        "static model list; there is no dynamic fetch)",
        p.id));
  }
  // `api` can be dereferenced because its absence was refused above.
  if (p.thinking_format && *p.api != LlmApi::kOpenAiCompletions) {
    return base::Fail(fmt::format(
        "provider '{}' sets `thinking_format` but api is not `openai-completions`", p.id));
  }
  return {};
}

// Masks a copy, leaving the caller's profile intact; header names stay readable.
std::string describe_for_log(const ProviderProfile& profile) {
  ProviderProfile shown = profile;
  if (shown.headers) {
    for (auto& [name, value] : *shown.headers) value = std::string(kSecretMask);
  }
  return serde::to_json(shown);
}

// Returns the trimmed text, so " 5m " is stored as "5m". The comparison is case-sensitive: "1H"
// fails.
base::Result<std::string, std::string> PromptCacheTtlCodec::normalize_prompt_cache_ttl(
    std::string_view text) {
  std::string_view trimmed = base::trim_white_space(text);
  if (trimmed == "5m" || trimmed == "1h") return std::string(trimmed);
  return base::Fail(fmt::format(
      "invalid prompt_cache_ttl '{}' \u2014 supported durations are exactly \"5m\" and \"1h\" "
      "(Anthropic Messages cache_control.ttl)",
      trimmed));
}

// records.h
template std::string write_json(const ProviderProfile&);
// Explicit instantiations emit the code for these types here, so callers that see only the
// template declarations can link against it.
template std::string write_json(const ModelInfo&);
template std::string write_json(const ModelSelection&);
template std::string write_json(const LlmPresetCatalogEntry&);
template serde::Result<ProviderProfile> read_json_text(std::string_view);
template serde::Result<ModelInfo> read_json_text(std::string_view);
template serde::Result<ModelSelection> read_json_text(std::string_view);
template serde::Result<RoutesUpsertRequest> read_json_value(const json::Value&);

}  // namespace brelm::config
