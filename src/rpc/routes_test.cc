// Which stored key a route uses, the rule behind the shared-key warnings,
// and which routes a changed sign-in concerns.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rpc/route_refresh.h"
#include "rpc/routes.h"

namespace brelm::rpc {
namespace {

using config::AuthStrategyKind;
using protocol::CredentialTarget;

// Fills the four members these tests vary and leaves the rest of the profile at its defaults. An
// absent key and an empty one are different inputs: nullopt leaves the key to be derived, while ""
// counts as a name.
config::ProviderProfile profile(std::string id, std::optional<std::string> key,
                                std::optional<std::string> provider, std::optional<std::string> channel) {
  config::ProviderProfile p;
  p.id = std::move(id);
  p.api_key_env = std::move(key);
  p.provider = std::move(provider);
  p.channel = std::move(channel);
  return p;
}

// A name in the profile wins before the channel is looked at. Without one, the route id gives the
// name: upper-cased, with '-' and '.' turned to '_', and _API_KEY added, so "a.b" becomes
// A_B_API_KEY. A channel that takes no key, or one the catalogue does not hold, gives nullopt.
TEST(RouteEffectiveApiKeyRef, NamedDerivedOrNone) {
  config::LlmPresetChannel keyed;
  keyed.id = "api";
  // The key is supported here but is not the default, so this channel shows that support alone is
  // enough for a derived name.
  keyed.supported_auth = {AuthStrategyKind::kUserGrant, AuthStrategyKind::kApiKeyEnv};
  keyed.default_auth = AuthStrategyKind::kUserGrant;
  config::LlmPresetChannel signed_in;
  signed_in.id = "sub";
  signed_in.supported_auth = {AuthStrategyKind::kProviderOAuth};
  signed_in.default_auth = AuthStrategyKind::kProviderOAuth;
  config::LlmPresetCatalogEntry preset;
  preset.id = "acme";
  preset.channels = {keyed, signed_in};
  const std::vector<config::LlmPresetCatalogEntry> catalog{preset};

  struct Case {
    const char* name;
    config::ProviderProfile profile;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"named, even empty", profile("x", "", "acme", "sub"), ""},
      {"custom", profile("my-route", std::nullopt, std::nullopt, std::nullopt), "MY_ROUTE_API_KEY"},
      {"provider without channel", profile("a.b", std::nullopt, "acme", std::nullopt), "A_B_API_KEY"},
      // The key is named after the route, not after the preset.
      {"channel taking a key, not by default", profile("acme-api", std::nullopt, "acme", "api"),
       "ACME_API_API_KEY"},
      {"sign-in only channel", profile("acme-sub", std::nullopt, "acme", "sub"), std::nullopt},
      {"unknown channel", profile("acme-x", std::nullopt, "acme", "x"), std::nullopt},
      {"unknown preset", profile("y-api", std::nullopt, "y", "api"), std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(route_effective_api_key_ref(c.profile, catalog), c.want) << c.name;
  }
}

// Routes from the settings come first, in their own order, then the catalogue's, named
// preset-channel. A settings route with such an id replaces the catalogue's, so acme-sub appears
// once.
TEST(RouteReevaluation, WhichRoutesASignInConcerns) {
  auto channel = [](std::string id, AuthStrategyKind auth) {
    config::LlmPresetChannel c;
    c.id = std::move(id);
    c.supported_auth = {auth};
    c.default_auth = auth;
    return c;
  };
  config::LlmPresetCatalogEntry acme;
  acme.id = "acme";
  acme.channels = {channel("sub", config::AuthStrategyKind::kUserGrant),
                   channel("key", config::AuthStrategyKind::kApiKeyEnv),
                   channel("oauth", config::AuthStrategyKind::kProviderOAuth)};
  const std::vector<config::LlmPresetCatalogEntry> presets{acme};
  const std::vector<config::ProviderProfile> settings = {
      profile("mine-sub", std::nullopt, "acme", "sub"),
      profile("acme-sub", "KEYED", "acme", "sub"),  // hides the catalogue's route; takes a key
      profile("no-channel", std::nullopt, "acme", std::nullopt),
      profile("ghost", std::nullopt, "gone", "sub"),  // unknown preset: a key derived from the id
  };
  struct Case {
    CredentialTarget target;
    std::optional<std::string> preset;
    std::vector<std::string> want;
  };
  // A platform sign-in concerns mine-sub, whose channel takes a user grant, but not acme-sub,
  // which names a key. A provider change reaches both, and with no preset given it reaches none.
  // The route without a channel is in no result.
  const Case cases[] = {
      {CredentialTarget::kPlatform, std::nullopt, {"mine-sub"}},
      {CredentialTarget::kPlatform, "acme", {"mine-sub"}},
      {CredentialTarget::kProvider, "acme", {"mine-sub", "acme-sub", "acme-key", "acme-oauth"}},
      {CredentialTarget::kProvider, "gone", {"ghost"}},
      {CredentialTarget::kProvider, std::nullopt, {}},
  };
  // Whole vectors are compared, so a change of order fails as well as a missing route.
  for (const Case& c : cases) {
    EXPECT_EQ(reevaluation_routes(settings, presets, c.target, c.preset), c.want)
        << static_cast<int>(c.target) << " " << c.preset.value_or("-");
  }
}

}  // namespace
}  // namespace brelm::rpc
