// Process metrics: the record of one sample, its JSON line, the sink that
// appends the lines to one file per program run, and the sampling loop.
//
// One run of the program is one metrics run: a fresh run id, samples
// numbered from 1, one sample per period (the first one period after
// start), each written as one line of "<home>/metrics/<run id>.metrics.jsonl"
// (mode 0600, folder 0700), which the uploader ships as the telemetry
// stream. The line's form is fixed (key order, "12.0" for a whole
// percentage, no `deployment_label` key without a label).
//
// The spool is bounded: a run's file is continued in "<run id>.<k>.metrics.jsonl"
// once it would pass 4 MiB, and when a run starts its first file and at
// each continuation the oldest metrics files (never the one being written)
// are removed while the folder would pass 32 MiB or they are older than
// 14 days. A failed append leaves no fragment: the file is cut back to its
// former length.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "async/task.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/result.h"
#include "protocol/client_identity.h"
#include "telemetry/sampler.h"

namespace brelm::async {
class BlockingPool;  // runtime.h
}

namespace brelm::telemetry {

// The installation every record describes: the client identity and the
// logical processors online.
struct MetricsDevice {
  protocol::ClientIdentity identity;
  std::uint32_t cpu_logical_cores = 1;
};

struct MetricsRecord {
  std::string record_id;    // run id + "/sample/" + number
  std::string occurred_at;  // RFC 3339 UTC with milliseconds
  std::string run_id;
  MetricsDevice device;
  ProcessSample sample;

  // Sample `number` of run `run_id`, stamped with the clock's time now.
  static MetricsRecord make(std::string_view run_id, std::uint64_t number,
                            const MetricsDevice& device, ProcessSample sample,
                            const base::Clock& clock);
};

// The record's JSON line, without the line end.
std::string metrics_line(const MetricsRecord& record);

// Where the sampler's records go. append() blocks; callers run it on the
// blocking pool, one record at a time.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  virtual base::Result<void, base::IoError> append(const MetricsRecord& record) = 0;
};

struct MetricsSpoolLimits {
  std::uint64_t file_bytes = 4u << 20;        // a run's file is continued past this
  std::uint64_t folder_bytes = 32u << 20;     // the metrics folder stays within this
  std::chrono::seconds max_age = std::chrono::hours(24 * 14);  // older files go
};

class LocalJsonlMetricsSink final : public MetricsSink {
 public:
  explicit LocalJsonlMetricsSink(std::filesystem::path dir, MetricsSpoolLimits limits = {},
                                 std::shared_ptr<const base::Clock> clock = base::real_clock());

  // Creates the folder when missing (and narrows it to 0700), appends the
  // line to the run's current file (created 0600). Fails with the system's
  // error; nothing of the record stays behind then.
  base::Result<void, base::IoError> append(const MetricsRecord& record) override;

 private:
  // The run's current file name, continuing it in a new one (and
  // pruning) when `line_bytes` more would pass the file bound.
  std::string file_for(const std::string& run_id, std::uint64_t line_bytes);
  void prune(const std::string& keep);

  const std::filesystem::path dir_;
  const MetricsSpoolLimits limits_;
  const std::shared_ptr<const base::Clock> clock_;
  std::mutex mu_;        // one append at a time
  std::string run_id_;   // guarded by mu_: the run being written
  std::uint32_t part_ = 0;  // guarded by mu_: 0 for the first file
};

// Starts the sampling loop on `executor`: a fresh run id, a baseline sample
// at once, then one record per `period` (> 0) appended through `sink`;
// sampling and appends run on `blocking`, which must outlive the task. A
// failed append is warned about ("metrics: append failed") and the loop
// goes on. Dropping the handle detaches the task.
async::JoinHandle<void> spawn_process_metrics(const boost::asio::any_io_executor& executor,
                                              async::BlockingPool& blocking,
                                              std::shared_ptr<MetricsSink> sink,
                                              MetricsDevice device, ProgramLabel label,
                                              std::chrono::milliseconds period,
                                              std::shared_ptr<const base::Clock> clock =
                                                  base::real_clock());

}  // namespace brelm::telemetry
