// Where start-up enters telemetry: the intake endpoint in force and
// build_telemetry_sinks, which decides whether the uploader can run and
// starts it.
//
// Every problem on this road degrades to "files only": the behaviour and
// metrics files are still written locally, one warning says why nothing
// is uploaded (target "brelm::telemetry_upload"), and start-up goes on.
// Plain http is accepted only to a loopback host: the sign-in token also
// opens the hosted LLM route and must not cross a network in clear.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "async/task.h"
#include "config/config.h"
#include "config/llm.h"

namespace brelm::async {
class BlockingPool;  // runtime.h
}
namespace brelm::auth {
class OAuthTokenExchanger;  // auth/token_exchange.h
}
namespace brelm::protocol::credentials {
class CredentialStore;  // protocol/credentials.h
}

namespace brelm::telemetry {

// The spool directories, the uploader's files and the suffixes, under the
// home directory.
inline constexpr std::string_view kBehaviorDir = "behavior";
inline constexpr std::string_view kMetricsDir = "metrics";
inline constexpr std::string_view kTelemetryDir = "telemetry";
inline constexpr std::string_view kBehaviorSuffix = ".behavior.jsonl";
inline constexpr std::string_view kMetricsSuffix = ".metrics.jsonl";
inline constexpr std::string_view kUploadLockFile = "upload.lock";
inline constexpr std::string_view kUploadStateFile = "upload-state.json";

inline constexpr std::chrono::seconds kUploadPeriod{60};

// The intake endpoint in force: the configured one (trimmed, without
// trailing slashes), else the built-in intake, except while that is a
// placeholder under ".invalid", which counts as none.
std::optional<std::string> intake_endpoint(const config::TelemetryConfig& telemetry);

struct TelemetryWiring {
  std::filesystem::path home;
  std::optional<std::string> endpoint;  // intake_endpoint()
  bool behavior_stream = true;          // the build profile's behaviour trace
  bool metrics_stream = true;
  std::span<const config::LlmPresetCatalogEntry> presets;
  std::shared_ptr<protocol::credentials::CredentialStore> credentials;
  std::shared_ptr<auth::OAuthTokenExchanger> exchanger;
  std::chrono::milliseconds period = kUploadPeriod;
};

// For the backend `http`: checks the endpoint (https, or http to a
// loopback host), finds the desktop-login issuer (the first preset channel
// whose default auth is the user grant and which names a token URL),
// builds the intake's HTTP client (30 s per request, the process's TLS
// trust) and starts the uploader on `executor`, its file work on
// `blocking`. The uploader's handle, or none when a check failed (warned)
// or no stream is on (silent). Does no I/O and no network traffic itself.
std::optional<async::JoinHandle<void>> build_telemetry_sinks(
    const boost::asio::any_io_executor& executor, async::BlockingPool& blocking,
    const TelemetryWiring& wiring);

}  // namespace brelm::telemetry
