// The configuration record's defaults, the route helpers and the JSON forms
// of the LLM records (the RPC road of provider entries).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/hosted.h"
#include "config/llm.h"
#include "config/records.h"
#include "config/requests.h"
#include "json/value.h"

namespace brelm::config {
namespace {

// Pins the value of each listed setting in a default Config, so a deliberate change to one of
// these defaults has to be made here as well. The expectations do not stop the test, so one run
// shows all the defaults that differ.
TEST(ConfigRecord, Defaults) {
  const Config c = Config::defaults();
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_EQ(c.server.host, "127.0.0.1");
  EXPECT_EQ(c.server.max_body_size, 10485760u);
  EXPECT_FALSE(c.server.cors_enabled);
  EXPECT_EQ(c.log.filter, "warn");
  EXPECT_EQ(c.log.file_filter, "debug");
  EXPECT_EQ(c.log.file_max_files, 14u);
  EXPECT_TRUE(c.log.file);
  EXPECT_EQ(c.log.format, LogFormat::kPretty);
  EXPECT_EQ(c.log.file_format, LogFormat::kJson);
  EXPECT_EQ(c.persistence.session_log_format, "jsonl");
  EXPECT_TRUE(c.persistence.crash_repair);
  // The four values fill the record by position and the whole record is compared, so reordering
  // members of IntervalsConfig changes what this line checks. The outer parentheses are needed
  // because the preprocessor would otherwise split the macro argument at the commas inside the
  // braces.
  EXPECT_EQ(c.intervals, (IntervalsConfig{5, 3600, 3600, 86400}));
  EXPECT_EQ(c.tool_system.parallel_pool_size, 10u);
  EXPECT_EQ(c.tool_system.timeout_secs, 120u);
  EXPECT_EQ(c.code_mode.limits, (CodeModeLimits{256, 60, 1800, 500}));
  EXPECT_EQ(c.code_mode.yield_time_ms, 10000u);
  EXPECT_EQ(c.code_mode.max_output_tokens, 10000u);
  EXPECT_EQ(c.code_mode.tool_mode, ToolMode::kNative);
  EXPECT_FALSE(c.code_mode.allow_unconfined);
  EXPECT_EQ(c.security.sandbox_mode, SandboxMode::kWorkspaceWrite);
  EXPECT_EQ(c.security.approval_policy, ApprovalPolicy::kAsk);
  EXPECT_EQ(c.security.mcp_tools_approval, McpToolsApproval::kAsk);
  EXPECT_EQ(c.subagent.max_depth, 1u);
  EXPECT_TRUE(c.subagent.continuable());
  EXPECT_EQ(c.agent_loop.max_steps_per_turn, 0u);
  EXPECT_EQ(c.agent_loop.max_background_turns_per_run, 50u);
  EXPECT_EQ(c.agent_loop.repeat_reminder_counts, (std::vector<uint32_t>{3, 5, 8}));
  EXPECT_EQ(c.agent_loop.repeat_reminder_max_args_bytes, 500u);
  EXPECT_EQ(c.web_search.backend, WebSearchBackendYaml::kServerTools);
  EXPECT_EQ(c.telemetry.backend, TelemetryBackend::kLocal);
  EXPECT_TRUE(c.context.compaction_auto);
  EXPECT_TRUE(c.system_prompt.include_harness_identity);
  EXPECT_FALSE(c.session_title.all_prompts);
  EXPECT_EQ(c.paths.home, ".ylorn");
  // Both default paths are relative, and the settings file lies under the home directory, so
  // renaming the default home means changing both expectations.
  EXPECT_EQ(c.paths.settings_file, std::filesystem::path(".ylorn/settings.yaml"));
  EXPECT_EQ(c.build_profile.allowed_sandbox_modes.size(), 3u);
  EXPECT_TRUE(c.build_profile.custom_llm_providers && c.build_profile.preset_llm_providers &&
              c.build_profile.behavior_trace);
  EXPECT_FALSE(c.credentials.has_value());
  EXPECT_FALSE(c.network.extra_ca_file.has_value());
}

// Copies a Config, checks that the two compare equal, then changes only the copy. The three
// changes cover different depths: a header value inside a provider entry, a string inside a list,
// and a list that is emptied.
TEST(ConfigRecord, CopyIsDeep) {
  Config a;
  a.llm_providers.push_back(ProviderProfile{.id = "p", .headers = {{{"A", "1"}}}});
  a.server.allowed_origins = {"https://a"};
  a.code_mode.tools.allow = {"fs.*"};
  Config b = a;
  EXPECT_EQ(a, b);
  // Edits the value in place instead of assigning a new map. Storage shared between the copies
  // would then show "2" in `a` too, while a replaced map could hide the sharing.
  b.llm_providers[0].headers->at("A") = "2";
  b.server.allowed_origins[0] += "x";
  b.code_mode.tools.allow.clear();
  EXPECT_EQ(a.llm_providers[0].headers->at("A"), "1");
  EXPECT_EQ(a.server.allowed_origins[0], "https://a");
  EXPECT_EQ(a.code_mode.tools.allow.size(), 1u);
}

// Preset names match exactly, with neither case folding nor trimming: "Standard" and " standard"
// both give no mode, and so does the empty name. A caller has to handle the empty result, since an
// unknown name does not fall back to a default mode.
TEST(ConfigRecord, AgentModeFromPresetName) {
  EXPECT_EQ(agent_mode_from_preset_name("standard"), AgentMode::kStandard);
  EXPECT_EQ(agent_mode_from_preset_name("minimal"), AgentMode::kMinimal);
  for (std::string_view bad : {"Standard", "minimal ", "", " standard"}) {
    EXPECT_FALSE(agent_mode_from_preset_name(bad).has_value()) << bad;
  }
}

TEST(ConfigRecord, TelemetryEndpoint) {
  // Works out the expected built-in address without calling resolved_endpoint, by dropping all
  // trailing slashes. The assertion after the loop stops the test if nothing was dropped, because
  // the fallback cases would then no longer show that the built-in address is stripped too.
  std::string builtin(kTelemetryIntakeUrl);
  while (!builtin.empty() && builtin.back() == '/') builtin.pop_back();
  ASSERT_NE(builtin, std::string(kTelemetryIntakeUrl));  // the case below needs one
  // The `.invalid` top-level domain is reserved so that its names never resolve, which keeps the
  // built-in address from naming a real host.
  EXPECT_TRUE(builtin.find(".invalid") != std::string::npos);
  struct Case {
    std::optional<std::string> endpoint;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, builtin},
      {"https://t.example///", "https://t.example"},
      {"  https://t.example/ ", "https://t.example"},
      {"   ", builtin},
      {"", builtin},
      {"///", std::nullopt},
  };
  for (const Case& c : cases) {
    TelemetryConfig t{.endpoint = c.endpoint};
    EXPECT_EQ(t.resolved_endpoint(), c.want) << c.endpoint.value_or("(absent)");
  }
}

// ---- routes -------------------------------------------------------------------------------

LlmPresetChannel channel(std::string id, std::vector<AuthStrategyKind> supported,
                         AuthStrategyKind default_auth) {
  // Members not set here keep their defaults, so the tests below depend only on the id and the two
  // auth settings.
  LlmPresetChannel c;
  c.id = std::move(id);
  c.supported_auth = std::move(supported);
  c.default_auth = default_auth;
  return c;
}

// An explicit `api_key_env` wins over everything, even a grant channel. Without one, a grant
// channel yields no key name; otherwise the name comes from the profile id, uppercased, with
// punctuation turned into underscores and `_API_KEY` added: "lm-studio" becomes LM_STUDIO_API_KEY.
// A null channel behaves like a keyed one here.
TEST(Routes, ApiKeyRefAndAuth) {
  const auto grant = channel("sub", {AuthStrategyKind::kUserGrant}, AuthStrategyKind::kUserGrant);
  const auto keyed = channel("api", {AuthStrategyKind::kApiKeyEnv}, AuthStrategyKind::kApiKeyEnv);
  ProviderProfile lm{.id = "lm-studio"};
  ProviderProfile named{.id = "x", .api_key_env = "MY_KEY"};
  ProviderProfile sharp{.id = "stra\u00dfe.2"};
  EXPECT_EQ(api_key_ref(lm, nullptr), "LM_STUDIO_API_KEY");
  EXPECT_EQ(api_key_ref(lm, &keyed), "LM_STUDIO_API_KEY");
  EXPECT_EQ(api_key_ref(lm, &grant), std::nullopt);
  EXPECT_EQ(api_key_ref(named, &grant), "MY_KEY");
  EXPECT_EQ(api_key_ref(sharp, nullptr), "STRASSE_2_API_KEY");
  EXPECT_EQ(resolve_auth(lm, nullptr), AuthStrategyKind::kApiKeyEnv);
  EXPECT_EQ(resolve_auth(lm, &grant), AuthStrategyKind::kUserGrant);
  // Resolving does not ask whether the channel supports the result: the named key selects
  // ApiKeyEnv although this channel lists only UserGrant. Rejecting that pair is the job of
  // validate_profile, as the "key on grant-only channel" case below shows.
  EXPECT_EQ(resolve_auth(named, &grant), AuthStrategyKind::kApiKeyEnv);
}

// A lookup that finds nothing returns null, so callers must check before using the channel. Case
// matters, in line with the "unknown channel" case below, where 'Sub' does not match 'sub'.
TEST(Routes, PresetChannelLookupIsExact) {
  LlmPresetCatalogEntry e{.id = "p", .channels = {channel("Main", {}, AuthStrategyKind::kApiKeyEnv)}};
  EXPECT_NE(e.channel("Main"), nullptr);
  EXPECT_EQ(e.channel("main"), nullptr);
}

// Passing nullopt leaves the efforts undeclared, which is valid. That differs from
// ReasoningEfforts{false}, which declares a non-reasoning model, and from an empty map, which
// validate_profile rejects.
ModelProfile model_with(std::optional<ReasoningEfforts> efforts) {
  return ModelProfile{.id = "m", .reasoning_efforts = std::move(efforts)};
}

// Each entry pairs a level with the wire value to send for it. Only "off" may go without a wire
// value; for other levels both a missing and an empty one are errors, with different messages.
ReasoningEfforts levels(ReasoningEfforts::Levels l) { return ReasoningEfforts{std::move(l)}; }

TEST(Routes, ValidateProfile) {
  // The two presets differ in both API and auth, so the cases can reach either outcome: "acme"
  // speaks Anthropic Messages and takes only user grants, while "oc" speaks OpenAI completions,
  // where `thinking_format` is allowed.
  const std::vector<LlmPresetCatalogEntry> catalog = {
      {.id = "acme",
       .api = LlmApi::kAnthropicMessages,
       .channels = {channel("sub", {AuthStrategyKind::kUserGrant}, AuthStrategyKind::kUserGrant)}},
      {.id = "oc",
       .api = LlmApi::kOpenAiCompletions,
       .channels = {channel("api", {AuthStrategyKind::kApiKeyEnv}, AuthStrategyKind::kApiKeyEnv)}},
  };
  // Fills in a valid id and base URL, so a case built with it can fail only through the API, the
  // thinking format or the models it passes.
  auto custom = [](std::optional<LlmApi> api, std::optional<ThinkingFormat> tf,
                   std::optional<std::vector<ModelProfile>> models) {
    // Designated initializers must follow the order in which the members are declared, so moving a
    // member of ProviderProfile can stop these lines from compiling.
    return ProviderProfile{.id = "c", .api = api, .base_url = "http://h", .models = std::move(models),
                           .thinking_format = tf};
  };
  const std::vector<ModelProfile> one = {model_with(std::nullopt)};
  struct Case {
    std::string name;
    ProviderProfile profile;
    std::string want;  // "" for valid
  };
  // Only the first problem is reported, so profiles with several show the order of the checks. The
  // "custom with channel" profile also lacks an API, a base URL and models, yet the channel is
  // named; "no base_url" lacks models too, and the URL is named. A profile with `provider` set is
  // checked as a preset route, one without it as a custom provider.
  const Case cases[] = {
      {"zai on completions", custom(LlmApi::kOpenAiCompletions, ThinkingFormat::kZai, one), ""},
      {"zai on messages", custom(LlmApi::kAnthropicMessages, ThinkingFormat::kZai, one),
       "provider 'c' sets `thinking_format` but api is not `openai-completions`"},
      {"empty models", custom(LlmApi::kOpenAiCompletions, std::nullopt, std::vector<ModelProfile>{}),
       "custom provider 'c' requires a non-empty `models` list (custom providers serve a static "
       "model list; there is no dynamic fetch)"},
      {"no models", custom(LlmApi::kOpenAiCompletions, std::nullopt, std::nullopt),
       "custom provider 'c' requires a non-empty `models` list (custom providers serve a static "
       "model list; there is no dynamic fetch)"},
      {"no api", custom(std::nullopt, std::nullopt, one), "custom provider 'c' requires `api`"},
      {"no base_url", ProviderProfile{.id = "c", .api = LlmApi::kOpenAiCompletions},
       "custom provider 'c' requires `base_url`"},
      {"custom with channel", ProviderProfile{.id = "c", .channel = "x"},
       "custom provider 'c' must not set `channel` (only preset routes have channels)"},
      {"unknown preset", ProviderProfile{.id = "r", .provider = "nope"},
       "preset 'nope' not found in built-in catalog"},
      {"preset without channel", ProviderProfile{.id = "r", .provider = "acme"},
       "preset route 'r' must set `channel`"},
      {"unknown channel", ProviderProfile{.id = "r", .provider = "acme", .channel = "Sub"},
       "channel 'Sub' not found in preset 'acme'"},
      {"preset with base_url",
       ProviderProfile{.id = "r", .base_url = "http://x", .provider = "acme", .channel = "sub"},
       "preset route 'r' must not set `base_url` (inherited from channel 'sub')"},
      {"key on grant-only channel",
       ProviderProfile{.id = "r", .api_key_env = "K", .provider = "acme", .channel = "sub"},
       "auth 'ApiKeyEnv' not supported on channel 'sub' (allowed: [UserGrant])"},
      {"grant channel", ProviderProfile{.id = "r", .provider = "acme", .channel = "sub"}, ""},
      {"thinking on messages preset",
       ProviderProfile{.id = "r", .provider = "acme", .channel = "sub",
                       .thinking_format = ThinkingFormat::kZai},
       "provider 'r' sets `thinking_format` but preset 'acme' api is not `openai-completions`"},
      {"thinking on completions preset",
       ProviderProfile{.id = "r", .provider = "oc", .channel = "api",
                       .thinking_format = ThinkingFormat::kZai},
       ""},
      {"only off", custom(LlmApi::kOpenAiCompletions, std::nullopt,
                          std::vector{model_with(levels({{"off", std::nullopt}}))}),
       "model 'm' on provider 'c' reasoning_efforts offers no level beyond 'off'; declare a "
       "thinking level, or set reasoning_efforts to false for a non-reasoning model"},
      {"off and high", custom(LlmApi::kOpenAiCompletions, std::nullopt,
                              std::vector{model_with(levels({{"off", std::nullopt}, {"high", "high"}}))}),
       ""},
      {"low without wire", custom(LlmApi::kOpenAiCompletions, std::nullopt,
                                  std::vector{model_with(levels({{"low", std::nullopt}}))}),
       "model 'm' on provider 'c' reasoning_efforts.low needs the wire value dispatch should "
       "send; only 'off' may leave it empty"},
      {"low empty", custom(LlmApi::kOpenAiCompletions, std::nullopt,
                           std::vector{model_with(levels({{"low", ""}}))}),
       "model 'm' on provider 'c' reasoning_efforts.low must not be an empty string"},
      {"empty map", custom(LlmApi::kOpenAiCompletions, std::nullopt,
                           std::vector{model_with(levels({}))}),
       "model 'm' on provider 'c' has an empty reasoning_efforts; declare the offered levels, set "
       "false for a non-reasoning model, or omit the field"},
      {"false", custom(LlmApi::kOpenAiCompletions, std::nullopt,
                       std::vector{model_with(ReasoningEfforts{false})}),
       ""},
      // Models are checked before anything else.
      {"models first", ProviderProfile{.id = "r", .models = std::vector{model_with(levels({}))},
                                       .provider = "nope"},
       "model 'm' on provider 'r' has an empty reasoning_efforts; declare the offered levels, set "
       "false for a non-reasoning model, or omit the field"},
  };
  for (const Case& c : cases) {
    auto r = validate_profile(c.profile, catalog);
    // Success is mapped to the empty string so that one column covers both outcomes. Messages are
    // compared in full, so rewording one in validate_profile means updating its rows here.
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.name;
  }
}

// ---- JSON forms ---------------------------------------------------------------------------

TEST(LlmJson, Goldens) {
  // An absent optional member is left out of the text, not written as null.
  EXPECT_EQ(write_json(ModelSelection{"p", "m", std::nullopt}), R"({"provider":"p","model":"m"})");
  EXPECT_EQ(write_json(ModelSelection{"p", "m", "high"}),
            R"({"provider":"p","model":"m","reasoning_effort":"high"})");
  auto sel = read_json_text<ModelSelection>(R"({"model":"m"})");
  ASSERT_TRUE(sel);
  // A missing `provider` is no read error; it arrives as an empty string, so code that needs a
  // provider has to test for that itself.
  EXPECT_EQ(*sel, (ModelSelection{"", "m", std::nullopt}));

  // `output_modalities` is left unset on purpose: the golden text still lists "text" for it, which
  // shows that the default is written out. The "off" effort has no wire value, so its object has
  // no `wire` key.
  ModelInfo info{.id = "gpt", .name = "GPT", .context_window = 128000, .max_tokens = 4096,
                 .input_modalities = {Modality::kText, Modality::kImage},
                 .reasoning_efforts = {{"low", "Low", "low"}, {"off", "Off", std::nullopt}}};
  const std::string golden =
      R"({"id":"gpt","name":"GPT","context_window":128000,"max_tokens":4096,)"
      R"("input_modalities":["text","image"],"output_modalities":["text"],)"
      R"("reasoning_efforts":[{"id":"low","name":"Low","wire":"low"},{"id":"off","name":"Off"}]})";
  EXPECT_EQ(write_json(info), golden);
  auto back = read_json_text<ModelInfo>(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
  auto sparse = read_json_text<ModelInfo>(R"({"id":"x"})");
  ASSERT_TRUE(sparse);
  // The two modality lists have different defaults: a missing output list becomes the default one,
  // while a missing input list stays empty.
  EXPECT_EQ(sparse->output_modalities, ModelInfo::default_output_modalities());
  EXPECT_TRUE(sparse->input_modalities.empty());
}

// Reads a whole upsert request but writes back only its provider, so the result shows what
// survived reading, with dropped keys gone and defaults filled in. A read error comes back as text
// with a fixed prefix, which lets one table hold both outcomes. The arguments must be valid JSON,
// because the parsed value is used directly.
std::string provider_json(std::string_view args) {
  auto v = json::Value::parse(args);
  EXPECT_TRUE(v) << args;
  auto r = read_json_value<RoutesUpsertRequest>(*v);
  if (!r) return "invalid args: " + r.error().display();
  return write_json(r->provider);
}

TEST(LlmJson, ProviderFromRpcParameters) {
  struct Case {
    // Only the provider's own JSON; the loop wraps it, so "{}" is sent as {"provider":{}}.
    std::string_view provider;
    std::string_view want;
  };
  // Absent and null are not the same everywhere. A null `retry_policy` counts as absent, but a
  // null `id` or `max_retries` is an error although both may be left out. Unknown keys are
  // ignored, and so is `Base_url`, since keys are case-sensitive. A wrong kind of value is an
  // "invalid type", a number out of range an "invalid value": 4294967295 is the largest u32, and
  // one more is refused.
  static constexpr Case kCases[] = {
      {"{}", R"({"id":""})"},
      {"[]", R"({"id":""})"},
      {"null", "invalid args: invalid type: null, expected struct ProviderProfile"},
      {"7", "invalid args: invalid type: integer `7`, expected struct ProviderProfile"},
      {R"({"id":null})", "invalid args: invalid type: null, expected a string"},
      {R"({"id":5})", "invalid args: invalid type: integer `5`, expected a string"},
      {R"({"id":"a","Base_url":"x","weird":[1]})", R"({"id":"a"})"},
      {R"({"timeout_ms":"5"})", "invalid args: invalid type: string \"5\", expected u64"},
      {R"({"timeout_ms":-1})", "invalid args: invalid value: integer `-1`, expected u64"},
      {R"({"timeout_ms":5.0})", "invalid args: invalid type: floating point `5.0`, expected u64"},
      {R"({"default_max_tokens":4294967295})", R"({"id":"","default_max_tokens":4294967295})"},
      {R"({"default_max_tokens":4294967296})",
       "invalid args: invalid value: integer `4294967296`, expected u32"},
      {R"({"api":{"anthropic-messages":null}})", R"({"id":"","api":"anthropic-messages"})"},
      {R"({"api":{"anthropic-messages":1}})", "invalid args: invalid type: integer `1`, expected unit"},
      {R"({"api":{}})", "invalid args: invalid value: map, expected map with a single key"},
      {R"({"api":"ANTHROPIC-MESSAGES"})",
       "invalid args: unknown variant `ANTHROPIC-MESSAGES`, expected one of `openai-completions`, "
       "`openai-responses`, `anthropic-messages`"},
      {R"({"default_input":["text",null]})",
       "invalid args: invalid type: null, expected string or map"},
      {R"({"default_input":"text"})", "invalid args: invalid type: string \"text\", expected a sequence"},
      {R"({"prompt_cache_ttl":" 1h "})", R"({"id":"","prompt_cache_ttl":"1h"})"},
      {R"({"prompt_cache_ttl":"1H"})",
       "invalid args: invalid prompt_cache_ttl '1H' \u2014 supported durations are exactly \"5m\" "
       "and \"1h\" (Anthropic Messages cache_control.ttl)"},
      {R"({"prompt_cache_ttl":5})", "invalid args: invalid type: integer `5`, expected a string"},
      {R"({"models":[{"id":"m","reasoning_efforts":{"a":null,"b":"x"}}]})",
       R"({"id":"","models":[{"id":"m","reasoning_efforts":{"a":null,"b":"x"}}]})"},
      {R"({"models":[{"reasoning_efforts":{}}]})",
       R"({"id":"","models":[{"id":"","reasoning_efforts":{}}]})"},
      {R"({"models":[{"reasoning_efforts":["low"]}]})",
       "invalid args: data did not match any variant of untagged enum ReasoningEfforts"},
      {R"({"retry_policy":{}})", R"({"id":"","retry_policy":{"mode":"normal","max_retries":10}})"},
      {R"({"retry_policy":{"max_retries":null}})",
       "invalid args: invalid type: null, expected u32"},
      {R"({"retry_policy":{"mode":null}})",
       "invalid args: invalid type: null, expected string or map"},
      {R"({"retry_policy":null})", R"({"id":""})"},
      {R"({"headers":{"b":"1","A":"2"}})", R"({"id":"","headers":{"A":"2","b":"1"}})"},
      {R"({"headers":{"X":5}})", "invalid args: invalid type: integer `5`, expected a string"},
      {R"({"model_overrides":{"":{}}})", R"({"id":"","model_overrides":{"":{}}})"},
      {R"({"model_overrides":{"m":null}})",
       "invalid args: invalid type: null, expected struct ModelOverride"},
      // Keys are visited in byte order: `api` is reported before `timeout_ms`.
      {R"({"timeout_ms":"x","api":5})",
       "invalid args: invalid type: integer `5`, expected string or map"},
  };
  for (const Case& c : kCases) {
    std::string args = R"({"provider":)" + std::string(c.provider) + "}";
    EXPECT_EQ(provider_json(args), c.want) << c.provider;
  }
  // Builds the positional form: "a" for the id and 22 nulls make 23 elements, one for each member
  // of ProviderProfile. Adding or removing a member means changing this count and the length in
  // the message below. The bracket stays open so that each use can close it or append one more
  // element first.
  std::string arr23 = "[\"a\"";
  for (int i = 1; i < 23; ++i) arr23 += ",null";
  EXPECT_EQ(provider_json(R"({"provider":)" + arr23 + "]}"), R"({"id":"a"})");
  // A 24th element is refused even though it is null, so surplus positions are not ignored the way
  // unknown keys are.
  EXPECT_EQ(provider_json(R"({"provider":)" + arr23 + ",null]}"),
            "invalid args: invalid length 24, expected fewer elements in array");
  // The request itself may be positional too: the single element is its provider, here an empty
  // object.
  EXPECT_EQ(provider_json("[{}]"), R"({"id":""})");
}

}  // namespace
}  // namespace brelm::config
