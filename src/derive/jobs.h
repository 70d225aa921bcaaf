// A session's recent background jobs, read back from their records.
//
// Background jobs (shell commands, subagents, code cells run in the
// background) announce themselves with a `job_started` record and end with
// a `job_finished` record. The server lists them in session summaries, the
// session list and history pages; it applies rewinds itself by passing only
// the records that are still alive.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "derive/ranges.h"
#include "session_log/entry.h"

namespace brelm::derive {

// How many jobs derive_jobs() reports at most.
inline constexpr size_t kMaxReportedJobs = 20;

struct JobRecord {
  std::string job_id;
  std::string kind;  // as started: "bash", "code_cell", "subagent", ...
  std::string label;
  session_log::SessionJobStatus status = session_log::SessionJobStatus::kRunning;
  int64_t started_at_ms = 0;              // time of the job_started record
  std::optional<int64_t> finished_at_ms;  // time of the job_finished record
  friend bool operator==(const JobRecord&, const JobRecord&) = default;
};

// The last kMaxReportedJobs jobs, oldest first. A job started again under
// the same id keeps only its newest start, placed at the end; a
// `job_finished` sets the status and finish time of its job (the latest
// one wins) and is ignored when the job never started. Record times are
// record_time_ms() (projections.h).
std::vector<JobRecord> derive_jobs(Records records);

}  // namespace brelm::derive
