// Steps 30 and 32 of the assembly: the client identity, and the metrics
// sampler and telemetry uploader.
#include <chrono>
#include <string>

#include "app/internal/steps.h"
#include "telemetry/identity.h"
#include "telemetry/metrics.h"
#include "telemetry/process_table.h"
#include "telemetry/wiring.h"
#include "trace/labels.h"

namespace brelm::app::internal {

namespace {

constexpr std::chrono::seconds kMetricsPeriod{10};

}  // namespace

protocol::ClientIdentity load_client_identity(const config::Config& config) {
  return telemetry::load_or_create_installation_id(config.paths.home);
}

// The backend decides how much starts: kOff nothing, kHttp the sampler and the uploader, any other
// value the sampler alone. The identity, presets, credentials and token exchanger are read from
// `s` here, so they must be in place before the call.
void start_telemetry(AppServices& s, async::BlockingPool& blocking,
                     boost::asio::any_io_executor executor) {
  const config::Config& config = s.config;
  if (config.telemetry.backend == config::TelemetryBackend::kOff) return;

  telemetry::MetricsDevice device{s.client_identity, telemetry::ProcessTable::logical_cores()};
  auto sink = std::make_shared<telemetry::LocalJsonlMetricsSink>(config.paths.home /
                                                                 telemetry::kMetricsDir);
  // Returns an owned string, so a label does not depend on how long `name` lives.
  telemetry::ProgramLabel label = [](std::string_view name) {
    return std::string(trace::program_label(name));
  };
  // Only the abort handle is kept in `s`; it can cancel the sampler but not wait for its end.
  s.metrics_task = telemetry::spawn_process_metrics(executor, blocking, std::move(sink),
                                                    std::move(device), std::move(label),
                                                    kMetricsPeriod)
                       .abort_handle();

  if (config.telemetry.backend != config::TelemetryBackend::kHttp) return;
  telemetry::TelemetryWiring wiring;
  wiring.home = config.paths.home;
  wiring.endpoint = telemetry::intake_endpoint(config.telemetry);
  // This stream follows the build profile, while the metrics stream is on whenever this point is
  // reached.
  wiring.behavior_stream = config.build_profile.behavior_trace;
  wiring.metrics_stream = true;
  wiring.presets = s.presets;
  wiring.credentials = s.credentials;
  wiring.exchanger = s.token_exchanger;
  // Without an uploader, upload_task stays untouched and the sampler started above is not stopped.
  if (auto uploader = telemetry::build_telemetry_sinks(executor, blocking, wiring)) {
    s.upload_task = uploader->abort_handle();
  }
}

}  // namespace brelm::app::internal
