// Which endpoints and presets let the uploader start, and what is said
// when they do not.
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "base/test_files.h"
#include "config/hosted.h"
#include "log/capture.h"
#include "telemetry/wiring.h"

namespace brelm::telemetry {
namespace {

// Blank and slash-only values must behave like an unset one. The last case configures the built-in
// URL explicitly and still expects none, which pins the comparison by value in intake_endpoint.
TEST(IntakeEndpointTest, TheConfiguredOneElseNoneWhileTheBuiltInIsAPlaceholder) {
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"///", std::nullopt},
      {" https://intake.example/v2// ", "https://intake.example/v2"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9"},
      {std::string(config::kTelemetryIntakeUrl), std::nullopt},
  };
  for (const Case& c : cases) {
    config::TelemetryConfig t;
    t.endpoint = c.configured;
    EXPECT_EQ(intake_endpoint(t), c.want) << c.configured.value_or("(none)");
  }
}

// A catalog entry with one channel. The oauth block is always present, so an empty token_url tests
// the URL check and not a missing block.
config::LlmPresetCatalogEntry preset(config::AuthStrategyKind auth, std::string token_url) {
  config::LlmPresetChannel channel;
  channel.id = "c";
  channel.default_auth = auth;
  channel.oauth = config::OAuthIssuerConfig{std::move(token_url), "desktop"};
  config::LlmPresetCatalogEntry entry;
  entry.id = "p";
  entry.channels = {channel};
  return entry;
}

TEST(BuildTelemetrySinksTest, StartsOnlyWithASafeEndpointAndAnIssuer) {
  // The first two entries are near misses: one has a token URL but the wrong auth kind, the other
  // the right kind but no URL. The search has to pass both to reach the third.
  const std::vector<config::LlmPresetCatalogEntry> with_issuer = {
      preset(config::AuthStrategyKind::kApiKeyEnv, "https://id.example/a"),
      preset(config::AuthStrategyKind::kUserGrant, ""),
      preset(config::AuthStrategyKind::kUserGrant, "https://id.example/token")};
  const std::vector<config::LlmPresetCatalogEntry> without_issuer = {with_issuer[0], with_issuer[1]};
  struct Case {
    std::optional<std::string> endpoint;
    bool issuer;
    bool started;
    std::string warning;  // "" for none
  };
  const std::string plain = "telemetry.endpoint is plain http: the access token travels unencrypted";
  const std::string must = "telemetry.endpoint must start with https:// (or http://) -- files only";
  // The bracketed "[::1]" checks the stripping of brackets, and "127.0.0.1.example" checks that a
  // loopback-looking prefix is not enough. Upper-case "HTTPS" is expected to be refused like any
  // unknown scheme.
  const Case cases[] = {
      {"https://intake.example", true, true, ""},
      {"http://127.0.0.1:1", true, true, plain},
      {"http://[::1]:1", true, true, plain},
      {"http://localhost:1/x", true, true, plain},
      {"http://intake.example", true, false,
       "telemetry.endpoint is plain http to a non-loopback host -- files only"},
      {"http://127.0.0.1.example", true, false,
       "telemetry.endpoint is plain http to a non-loopback host -- files only"},
      {"HTTPS://intake.example", true, false, must},
      {"ftp://intake.example", true, false, must},
      {std::nullopt, true, false,
       "telemetry.backend: http but no endpoint (telemetry.endpoint / build.yaml) -- files only"},
      {"https://intake.example", false, false,
       "telemetry.backend: http but no desktop-login issuer in the presets -- files only"},
  };
  base::test::TempDir home;
  async::Runtime rt(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  for (const Case& c : cases) {
    // Made anew for each case, so warnings from one case do not count in the next.
    log::ScopedCapture capture;
    TelemetryWiring wiring;
    wiring.home = home.path();
    // Set directly, without intake_endpoint. The credentials and the exchanger stay null, as
    // build_telemetry_sinks only passes them on.
    wiring.endpoint = c.endpoint;
    // Both vectors have the same type, so the span views the chosen one itself and not a temporary
    // copy; they must outlive the call.
    wiring.presets = c.issuer ? with_issuer : without_issuer;
    auto started = build_telemetry_sinks(rt.executor(), rt.blocking(), wiring);
    EXPECT_EQ(started.has_value(), c.started) << c.endpoint.value_or("(none)");
    // Ends the uploader here, so that it does not run on into later cases.
    if (started) started->abort();
    std::vector<std::string> warnings;
    for (const auto& e : capture.events()) {
      if (e.target == "brelm::telemetry_upload") warnings.push_back(e.message);
    }
    // Compares the whole list, so a second warning fails the case as surely as a missing one.
    EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{c.warning})
        << c.endpoint.value_or("(none)");
  }

  // No stream on: nothing to start and nothing to say.
  log::ScopedCapture capture;
  // The endpoint is left unset, which would warn if a stream were on. Silence therefore also shows
  // that the stream check runs first.
  TelemetryWiring off;
  off.home = home.path();
  off.behavior_stream = off.metrics_stream = false;
  off.presets = with_issuer;
  EXPECT_FALSE(build_telemetry_sinks(rt.executor(), rt.blocking(), off));
  // Looks at events of every target, not just the upload one as in the loop above.
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace brelm::telemetry
