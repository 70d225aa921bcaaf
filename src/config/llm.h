// LLM route, preset and model records.
//
// A `ProviderProfile` is one route as the user writes it under
// `llm.providers` in settings.yaml (or hands it to `llm/connections/upsert`):
// a custom provider with its own base URL and static model list, or a
// preset route naming a channel of the built-in preset catalogue. Every key
// of the settings records is optional; defaults are applied by the route
// builder, never while reading. The catalogue records (`LlmPresetCatalogEntry`,
// `ModelInfo`) are filled by the model catalogue from its embedded JSON.
//
// Records are plain values, copied freely. The functions are pure.
//
// Secrets: `headers` may carry credentials (an Authorization header). The
// records have no debug rendering of their own; `describe_for_log` masks
// every header value, and a reading error that would quote a value under
// `headers` shows it as string "***".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "config/enums.h"
#include "config/masking.h"
#include "serde/serde.h"

namespace brelm::config {

// The levels a model offers: `false` marks a model without levels (true is
// accepted and treated like an absent value); a map from level name to the
// wire value sent for that level (null: send nothing), in ascending order
// of level name.
struct ReasoningEfforts {
  using Levels = std::map<std::string, std::optional<std::string>>;
  std::variant<bool, Levels> value = false;

  const Levels* levels() const { return std::get_if<Levels>(&value); }
  friend bool operator==(const ReasoningEfforts&, const ReasoningEfforts&) = default;
};

struct RetryPolicyConfig {
  RetryMode mode = RetryMode::kNormal;
  uint32_t max_retries = 10;
  friend bool operator==(const RetryPolicyConfig&, const RetryPolicyConfig&) = default;
};

struct ModelProfile {
  std::string id{};
  std::optional<std::string> name{};
  std::optional<uint32_t> context_window{};
  std::optional<uint32_t> max_tokens{};
  std::optional<std::vector<Modality>> input{};
  std::optional<ReasoningEfforts> reasoning_efforts{};
  friend bool operator==(const ModelProfile&, const ModelProfile&) = default;
};

struct ModelOverride {
  std::optional<std::string> name{};
  std::optional<uint32_t> context_window{};
  std::optional<uint32_t> max_tokens{};
  std::optional<std::vector<Modality>> input{};
  std::optional<ReasoningEfforts> reasoning_efforts{};
  friend bool operator==(const ModelOverride&, const ModelOverride&) = default;
};

struct ProviderProfile {
  std::string id{};
  std::optional<std::string> display_name{};
  std::optional<LlmApi> api{};
  std::optional<std::string> base_url{};
  std::optional<std::string> api_key_env{};  // a credential name, not the key
  std::optional<std::map<std::string, std::string>> headers{};
  std::optional<std::vector<ModelProfile>> models{};
  std::optional<std::map<std::string, ModelOverride>> model_overrides{};
  std::optional<uint32_t> default_context_window{};
  std::optional<uint32_t> default_max_tokens{};
  std::optional<std::vector<Modality>> default_input{};
  std::optional<std::string> provider{};  // set: a preset route
  std::optional<std::string> channel{};
  std::optional<uint64_t> timeout_ms{};
  std::optional<uint64_t> stream_idle_timeout_ms{};
  std::optional<std::string> prompt_cache_ttl{};  // "5m" or "1h"
  std::optional<ThinkingFormat> thinking_format{};
  std::optional<bool> prompt_cache_key{};
  std::optional<bool> allow_unsigned_thinking_replay{};
  std::optional<uint64_t> max_request_image_bytes{};
  std::optional<uint64_t> request_image_pixel_budget{};
  std::optional<uint64_t> request_image_max_bytes{};
  std::optional<RetryPolicyConfig> retry_policy{};
  friend bool operator==(const ProviderProfile&, const ProviderProfile&) = default;
};

// The model chosen for a session, or as the default (`llm.default`).
using protocol::ModelSelection;

struct OAuthIssuerConfig {
  std::string token_url{};
  std::string client_id{};
  friend bool operator==(const OAuthIssuerConfig&, const OAuthIssuerConfig&) = default;
};

// One endpoint family of a preset.
struct LlmPresetChannel {
  std::string id{};
  std::string label{};
  std::string base_url{};
  std::vector<AuthStrategyKind> supported_auth{};
  AuthStrategyKind default_auth = AuthStrategyKind::kApiKeyEnv;
  std::optional<std::string> models_endpoint{};  // a full URL of the model list
  std::optional<OAuthIssuerConfig> oauth{};
  std::optional<std::string> models_dialect{};   // absent: the fetcher's default
  friend bool operator==(const LlmPresetChannel&, const LlmPresetChannel&) = default;
};

// One built-in preset.
struct LlmPresetCatalogEntry {
  std::string id{};
  std::string name{};
  LlmApi api = LlmApi::kOpenAiCompletions;
  std::vector<LlmPresetChannel> channels{};

  // The first channel whose id equals `channel_id` exactly.
  const LlmPresetChannel* channel(std::string_view channel_id) const;
  friend bool operator==(const LlmPresetCatalogEntry&, const LlmPresetCatalogEntry&) = default;
};

// One reasoning level offered to clients.
struct ReasoningEffort {
  std::string id{};
  std::string name{};
  std::optional<std::string> wire{};  // the value sent to the provider
  friend bool operator==(const ReasoningEffort&, const ReasoningEffort&) = default;
};

// A model as the catalogue, the model-list cache and the clients see it.
struct ModelInfo {
  std::string id{};
  std::string name{};
  uint32_t context_window = 0;
  uint32_t max_tokens = 0;
  std::vector<Modality> input_modalities{};
  std::vector<Modality> output_modalities = default_output_modalities();
  std::vector<ReasoningEffort> reasoning_efforts{};

  // Only `text`.
  static std::vector<Modality> default_output_modalities() { return {Modality::kText}; }
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// The credential name holding the route's API key: `api_key_env` when set;
// none when the channel's default is not an API key; else derived from id.
std::optional<std::string> api_key_ref(const ProviderProfile& profile,
                                       const LlmPresetChannel* channel);

// How the route authenticates: `api_key_env` when the profile names a key,
// else the channel's default, else an API key.
AuthStrategyKind resolve_auth(const ProviderProfile& profile, const LlmPresetChannel* channel);

// Checks a route against the rules every route must meet; the first failure
// is returned as its one-line message. Callers register a failing route as
// dormant instead of stopping.
base::Result<void, std::string> validate_profile(
    const ProviderProfile& profile, const std::vector<LlmPresetCatalogEntry>& catalog);

// A one-line rendering for logs and debugging with every header value shown
// as "***".
std::string describe_for_log(const ProviderProfile& profile);

// ---- codecs -----------------------------------------------------------------

// `prompt_cache_ttl`: a string that, trimmed of White_Space, is exactly "5m"
// or "1h"; anything else fails with the message naming the trimmed text.
struct PromptCacheTtlCodec {
  static constexpr std::string_view expected = "a string";
  template <class S>
  static serde::Status read(S& s, std::string& out) {
    auto mark = s.mark();
    std::string text;
    if (auto st = s.read_string(text, expected); !st) return st;
    auto r = normalize_prompt_cache_ttl(text);
    if (!r) return serde::Fail(s.fail(mark, serde::Error(std::move(r).error())));
    out = std::move(*r);
    return {};
  }
  template <class W>
  static void write(W& w, const std::string& v) {
    w.string(v);
  }
  static base::Result<std::string, std::string> normalize_prompt_cache_ttl(std::string_view text);
};

}  // namespace brelm::config

namespace brelm::serde {

template <>
struct Describe<config::ReasoningEfforts> {
  static constexpr UnionOpts union_{.name = "ReasoningEfforts", .style = Tagging::kUntagged};
  static constexpr auto value = &config::ReasoningEfforts::value;
  static constexpr std::array variants = {Variant{"flag"}, Variant{"levels"}};
};

template <>
struct Describe<config::RetryPolicyConfig> {
  using T = config::RetryPolicyConfig;
  static constexpr RecordOpts record{.name = "RetryPolicyConfig", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("mode", &T::mode).defaulted(),
      field("max_retries", &T::max_retries).defaulted(),
  };
};

template <>
struct Describe<config::ModelProfile> {
  using T = config::ModelProfile;
  static constexpr RecordOpts record{.name = "ModelProfile", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("id", &T::id).defaulted(),
      field("name", &T::name),
      field("context_window", &T::context_window),
      field("max_tokens", &T::max_tokens),
      field("input", &T::input),
      field("reasoning_efforts", &T::reasoning_efforts),
  };
};

template <>
struct Describe<config::ModelOverride> {
  using T = config::ModelOverride;
  static constexpr RecordOpts record{.name = "ModelOverride", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("name", &T::name),
      field("context_window", &T::context_window),
      field("max_tokens", &T::max_tokens),
      field("input", &T::input),
      field("reasoning_efforts", &T::reasoning_efforts),
  };
};

template <>
struct Describe<config::ProviderProfile> {
  using T = config::ProviderProfile;
  using Headers = config::Masked<StringMapCodec<std::string>>;
  static constexpr RecordOpts record{.name = "ProviderProfile", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("id", &T::id).defaulted(),
      field("display_name", &T::display_name),
      field("api", &T::api),
      field("base_url", &T::base_url),
      field("api_key_env", &T::api_key_env),
      field<Headers>("headers", &T::headers),
      field("models", &T::models),
      field("model_overrides", &T::model_overrides),
      field("default_context_window", &T::default_context_window),
      field("default_max_tokens", &T::default_max_tokens),
      field("default_input", &T::default_input),
      field("provider", &T::provider),
      field("channel", &T::channel),
      field("timeout_ms", &T::timeout_ms),
      field("stream_idle_timeout_ms", &T::stream_idle_timeout_ms),
      field<config::PromptCacheTtlCodec>("prompt_cache_ttl", &T::prompt_cache_ttl),
      field("thinking_format", &T::thinking_format),
      field("prompt_cache_key", &T::prompt_cache_key),
      field("allow_unsigned_thinking_replay", &T::allow_unsigned_thinking_replay),
      field("max_request_image_bytes", &T::max_request_image_bytes),
      field("request_image_pixel_budget", &T::request_image_pixel_budget),
      field("request_image_max_bytes", &T::request_image_max_bytes),
      field("retry_policy", &T::retry_policy),
  };
};

template <>
struct Describe<config::OAuthIssuerConfig> {
  using T = config::OAuthIssuerConfig;
  static constexpr RecordOpts record{.name = "OAuthIssuerConfig"};
  static constexpr auto fields = serde::Fields{
      field("token_url", &T::token_url),
      field("client_id", &T::client_id),
  };
};

template <>
struct Describe<config::LlmPresetChannel> {
  using T = config::LlmPresetChannel;
  static constexpr RecordOpts record{.name = "LlmPresetChannel"};
  static constexpr auto fields = serde::Fields{
      field("id", &T::id),
      field("label", &T::label),
      field("base_url", &T::base_url),
      field("supported_auth", &T::supported_auth),
      field("default_auth", &T::default_auth),
      field("models_endpoint", &T::models_endpoint),
      field("oauth", &T::oauth),
      field("models_dialect", &T::models_dialect),
  };
};

template <>
struct Describe<config::LlmPresetCatalogEntry> {
  using T = config::LlmPresetCatalogEntry;
  static constexpr RecordOpts record{.name = "LlmPresetCatalogEntry"};
  static constexpr auto fields = serde::Fields{
      field("id", &T::id),
      field("name", &T::name),
      field("api", &T::api),
      field("channels", &T::channels),
  };
};

template <>
struct Describe<config::ReasoningEffort> {
  using T = config::ReasoningEffort;
  static constexpr RecordOpts record{.name = "ReasoningEffort"};
  static constexpr auto fields = serde::Fields{
      field("id", &T::id).defaulted(),
      field("name", &T::name).defaulted(),
      field("wire", &T::wire),
  };
};

template <>
struct Describe<config::ModelInfo> {
  using T = config::ModelInfo;
  static constexpr RecordOpts record{.name = "ModelInfo"};
  static constexpr auto fields = serde::Fields{
      field("id", &T::id).defaulted(),
      field("name", &T::name).defaulted(),
      field("context_window", &T::context_window).defaulted(),
      field("max_tokens", &T::max_tokens).defaulted(),
      field("input_modalities", &T::input_modalities).defaulted(),
      field("output_modalities", &T::output_modalities).defaulted(),
      field("reasoning_efforts", &T::reasoning_efforts).defaulted(),
  };
};

}  // namespace brelm::serde
