/*
 * Turns the telemetry settings into a running uploader, or into no uploader at all. The endpoint
 * that intake_endpoint resolves reaches build_telemetry_sinks through TelemetryWiring, and a chain
 * of checks then runs: streams, endpoint, scheme, issuer, HTTP client. The first check that fails
 * returns nullopt, so at most one "files only" warning is logged here. The Uploader is filled in
 * and spawned after the last check, so a failure leaves nothing to undo.
 */
#include "telemetry/wiring.h"

#include <boost/asio/ip/address.hpp>

#include "async/runtime.h"
#include "auth/token_exchange.h"
#include "config/hosted.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/tls_policy.h"
#include "http/url.h"
#include "log/log.h"
#include "telemetry/intake.h"
#include "telemetry/state.h"
#include "telemetry/token_source.h"
#include "telemetry/uploader.h"

namespace brelm::telemetry {

namespace {

constexpr std::string_view kWiringTarget = "brelm::telemetry_upload";
constexpr std::chrono::seconds kIntakeRequestLimit{30};

// Judges the text of the host and never resolves a name. "127.0.0.1.example" does not parse as an
// address, so it counts as remote.
bool loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  // make_address rejects the brackets a URL puts around IPv6, so "[::1]" is cut to "::1" first.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

}  // namespace

std::optional<std::string> intake_endpoint(const config::TelemetryConfig& telemetry) {
  std::optional<std::string> endpoint = telemetry.resolved_endpoint();
  // Compares by value with a default config, so writing the built-in URL out by hand counts as the
  // built-in. Another configured host under ".invalid" is returned as it is.
  if (!endpoint || endpoint != config::TelemetryConfig{}.resolved_endpoint()) return endpoint;
  // The built-in intake: a placeholder until the product build names one.
  auto url = http::parse_url(*endpoint);
  if (url && url->host.ends_with(".invalid")) return std::nullopt;
  return endpoint;
}

std::optional<async::JoinHandle<void>> build_telemetry_sinks(
    const boost::asio::any_io_executor& executor, async::BlockingPool& blocking,
    const TelemetryWiring& wiring) {
  std::vector<SpoolSource> streams;
  if (wiring.behavior_stream) {
    streams.push_back({wiring.home / kBehaviorDir, kBehaviorSuffix, IntakeStream::kEvents});
  }
  if (wiring.metrics_stream) {
    streams.push_back({wiring.home / kMetricsDir, kMetricsSuffix, IntakeStream::kTelemetry});
  }
  // Comes before the endpoint check, so that switching both streams off stays silent even with no
  // endpoint.
  if (streams.empty()) return std::nullopt;

  if (!wiring.endpoint) {
    BRELM_WARN(kWiringTarget,
               "telemetry.backend: http but no endpoint (telemetry.endpoint / build.yaml) -- files "
               "only");
    return std::nullopt;
  }
  const std::string& endpoint = *wiring.endpoint;
  // The endpoint as logs may show it: without user info or query.
  const std::string shown = http::redact_url(endpoint);
  if (endpoint.starts_with("http://")) {
    auto url = http::parse_url(endpoint);
    if (!url || !loopback_host(url->host)) {
      BRELM_WARN(kWiringTarget,
                 "telemetry.endpoint is plain http to a non-loopback host -- files only",
                 {{"endpoint", shown}});
      return std::nullopt;
    }
    BRELM_WARN(kWiringTarget, "telemetry.endpoint is plain http: the access token travels unencrypted",
               {{"endpoint", shown}});
  } else if (!endpoint.starts_with("https://")) {
    BRELM_WARN(kWiringTarget, "telemetry.endpoint must start with https:// (or http://) -- files only",
               {{"endpoint", shown}});
    return std::nullopt;
  }

  // Points into wiring.presets, so it is good only while the caller's presets live; its strings
  // are handed over below, before this function returns.
  const config::OAuthIssuerConfig* issuer = nullptr;
  for (const config::LlmPresetCatalogEntry& preset : wiring.presets) {
    for (const config::LlmPresetChannel& channel : preset.channels) {
      if (channel.default_auth == config::AuthStrategyKind::kUserGrant && channel.oauth &&
          !channel.oauth->token_url.empty()) {
        issuer = &*channel.oauth;
        break;
      }
    }
    // The inner break leaves only the channel loop; without this one a later preset would replace
    // the first match.
    if (issuer != nullptr) break;
  }
  if (issuer == nullptr) {
    BRELM_WARN(kWiringTarget,
               "telemetry.backend: http but no desktop-login issuer in the presets -- files only");
    return std::nullopt;
  }

  http::ClientOptions options;
  options.tls = http::tls_policy::snapshot();
  options.timeouts.request = kIntakeRequestLimit;
  auto client = http::Client::create(executor, std::move(options));
  if (!client) {
    BRELM_WARN(kWiringTarget, "telemetry: cannot build the HTTP client -- files only",
               {{"error", client.error().message}});
    return std::nullopt;
  }

  const std::filesystem::path dir = wiring.home / kTelemetryDir;
  Uploader uploader;
  uploader.streams = std::move(streams);
  uploader.lock_path = dir / kUploadLockFile;
  // Takes the full endpoint; the redacted form is for logs only.
  uploader.intake = std::make_shared<HttpIntakeClient>(endpoint, std::move(*client));
  uploader.tokens = std::make_shared<TelemetryTokenProvider>(issuer->token_url, issuer->client_id,
                                                             wiring.credentials, wiring.exchanger);
  uploader.state = std::make_shared<LocalUploadState>(dir / kUploadStateFile);
  // Kept as a plain pointer, so the pool must outlive the uploader.
  uploader.blocking = &blocking;
  return spawn_uploader(executor, std::move(uploader), wiring.period);
}

}  // namespace brelm::telemetry
