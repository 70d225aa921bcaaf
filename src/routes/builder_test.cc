/*
 * Checks the route builder on a small catalogue with one preset and two channels, one using an API
 * key and the other provider OAuth. The tests follow a route through merging, the making of its
 * AdapterSpec and the choice of its credential resolver. They inspect the returned records
 * directly, with an in-memory store and no real adapter factory. Registry building and
 * has_credential are not exercised here.
 */
#include "routes/builder.h"

#include <gtest/gtest.h>

#include "log/capture.h"

namespace brelm::routes {
namespace {

// With provider left unset, the result counts as a custom profile until a test fills in more.
config::ProviderProfile profile(std::string id) {
  config::ProviderProfile p;
  p.id = std::move(id);
  return p;
}

catalog::Catalog two_channel_catalog() {
  using K = config::AuthStrategyKind;
  // The preset's API is Anthropic messages, which differs from the chat completions default, so a
  // test can tell a catalogue value from a fallback. Only channel "b" has an issuer, which the
  // resolver test relies on.
  return {{"p", "Preset", config::LlmApi::kAnthropicMessages,
           {{"a", "Alpha", "https://a", {K::kApiKeyEnv}, K::kApiKeyEnv, "", std::nullopt, ""},
            {"b", "Beta", "https://b", {K::kProviderOAuth}, K::kProviderOAuth, "",
             config::OAuthIssuerConfig{"https://t", "cid"}, ""}}}};
}

TEST(Builder, MaterializeAndMerge) {
  auto presets = two_channel_catalog();
  auto routes = materialize_preset_routes(presets);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].id, "p-b");
  EXPECT_EQ(routes[1].display_name, "Preset \u2014 Beta");
  EXPECT_EQ(routes[1].provider, "p");
  EXPECT_EQ(routes[1].channel, "b");

  auto first = profile("x");
  first.base_url = "https://one";
  auto second = profile("x");
  second.api = config::LlmApi::kOpenAiResponses;
  auto custom_over_auto = profile("p-a");
  custom_over_auto.base_url = "https://own";
  log::ScopedCapture capture;
  // The automatic routes are p-a and p-b. first is appended at index 2, custom_over_auto replaces
  // index 0, and second finds "x" at index 2 and replaces it, which leaves three routes.
  auto merged = merged_provider_profiles(presets, {first, custom_over_auto, second});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], custom_over_auto);  // replaced whole, silently
  EXPECT_EQ(merged[2], second);            // the later one, at the first's place
  // None of the three profiles names a preset, so no deprecation warning is due.
  EXPECT_TRUE(capture.events().empty());
}

TEST(Builder, RouteRecordsAndConfigurationErrors) {
  auto presets = two_channel_catalog();
  // The factory is left null because making a spec does not call it, and the failing builds
  // further down return before they would.
  BuildEnv env{std::make_shared<MemoryCredentialStore>(), nullptr, nullptr};
  auto custom = profile("c");
  custom.base_url = "https://c";
  custom.models = std::vector<config::ModelProfile>{{"m"}};
  // The map sorts by name, so "a-h" comes out first although it is written second here.
  custom.headers = std::map<std::string, std::string>{{"b-h", "2"}, {"a-h", "1"}};
  auto spec = adapter_spec_for_profile(custom, presets, env, {});
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->api, config::LlmApi::kOpenAiCompletions);
  EXPECT_EQ(spec->config.http.timeout, llm::Millis(60000));
  EXPECT_EQ(spec->config.http.stream_idle_timeout, llm::Millis(300000));
  EXPECT_EQ(spec->config.http.max_retries, 10u);
  EXPECT_EQ(spec->config.headers[0].name, "a-h");
  EXPECT_TRUE(spec->send_prompt_cache_key);
  EXPECT_EQ(spec->config.models[0].context_window, 262144u);
  EXPECT_EQ(spec->config.credentials->id(), "c");

  // Index 1 is "p-b", the same id that keys the cached model list passed below. The route lists no
  // models of its own, so the cached one is used.
  auto preset_route = materialize_preset_routes(presets)[1];
  preset_route.retry_policy = config::RetryPolicyConfig{config::RetryMode::kAlways, 3};
  auto from_preset =
      adapter_spec_for_profile(preset_route, presets, env, {{"p-b", {config::ModelInfo{"cached"}}}});
  ASSERT_TRUE(from_preset);
  EXPECT_EQ(from_preset->api, config::LlmApi::kAnthropicMessages);
  EXPECT_EQ(from_preset->config.base_url, "https://b");
  EXPECT_EQ(from_preset->config.models.at(0).id, "cached");
  EXPECT_EQ(from_preset->config.http.retry_mode, config::RetryMode::kAlways);

  struct Case {
    config::ProviderProfile p;
    std::string error;
  };
  auto with = [](std::string id, std::optional<std::string> provider,
                 std::optional<std::string> channel) {
    auto p = profile(std::move(id));
    p.provider = std::move(provider);
    p.channel = std::move(channel);
    return p;
  };
  const std::vector<Case> cases = {
      {profile("nourl"), "auth error: custom provider 'nourl' missing base_url"},
      {with("r", "nope", "a"), "auth error: preset 'nope' not found"},
      {with("r", "p", std::nullopt), "auth error: preset route 'r' missing channel"},
      {with("r", "p", "zz"), "auth error: channel 'zz' not found in preset 'p'"},
  };
  // Going through build_adapter_with_channel shows that a spec error is passed on unchanged.
  for (const auto& c : cases) {
    auto r = build_adapter_with_channel(c.p, presets, env, {});
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(Builder, ResolverSourcesFollowTheChannel) {
  // Never asked: building a resolver sends nothing.
  class NoExchanger final : public OAuthTokenExchanger {
    boost::asio::awaitable<auth::TokenResult> exchange_code(const config::OAuthIssuerConfig&,
                                                            std::string) override {
      co_return base::Fail(std::string("unused"));
    }
    boost::asio::awaitable<auth::TokenResult> refresh_token(const config::OAuthIssuerConfig&,
                                                            std::string) override {
      co_return base::Fail(std::string("unused"));
    }
  };
  auto presets = two_channel_catalog();
  auto store = std::make_shared<MemoryCredentialStore>();
  auto exchanger = std::make_shared<NoExchanger>();
  auto routes = materialize_preset_routes(presets);
  // The builder returns the base resolver type, so a cast is needed to reach the source and
  // issuer.
  auto key = std::dynamic_pointer_cast<StoreCredentialResolver>(
      build_resolver_for_profile(routes[0], presets, store, exchanger));
  ASSERT_TRUE(key);
  // The derived name for route "p-a" is "P_A_API_KEY": upper case, with the hyphen turned into an
  // underscore and a suffix added.
  EXPECT_EQ(std::get<auth::ApiKeyEnvSource>(key->auth_source()).ref.name, "P_A_API_KEY");
  EXPECT_FALSE(key->explicit_ref());
  EXPECT_FALSE(key->issuer());  // the channel names no issuer
  auto oauth = std::dynamic_pointer_cast<StoreCredentialResolver>(
      build_resolver_for_profile(routes[1], presets, store, exchanger));
  EXPECT_TRUE(std::holds_alternative<auth::ProviderOAuthSource>(oauth->auth_source()));
  ASSERT_TRUE(oauth->issuer());
  EXPECT_EQ(oauth->issuer()->token_url, "https://t");
  // This copy still points at channel "b", which has an issuer. The key name overrides the OAuth
  // source, and the null exchanger is what leaves the issuer unset.
  auto named = routes[1];
  named.api_key_env = "MY_KEY";
  auto by_name = std::dynamic_pointer_cast<StoreCredentialResolver>(
      build_resolver_for_profile(named, presets, store, nullptr));
  EXPECT_EQ(by_name->explicit_ref()->name, "MY_KEY");
  EXPECT_FALSE(by_name->issuer());  // no exchanger, nothing to refresh with
}

}  // namespace
}  // namespace brelm::routes
