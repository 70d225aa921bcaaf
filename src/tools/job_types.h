// The values of the background-job registry: ids, kinds, statuses and the
// summaries its operations answer with, and the status sink through which
// the starters report a job's start and end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared.h"
#include "base/uuid.h"

namespace brelm::tools {

// A random v4 UUID made at spawn; its text form is the hyphenated
// lower-case one.
using JobId = base::Uuid;

// A job's final text, held once by everyone who keeps it (the registry's
// table, the status sink's record of the end, the tool result that hands
// it to the model).
using JobText = base::Shared<std::string>;

enum class JobKind : std::uint8_t { kBash = 0, kPwsh = 1, kSubagent = 2, kCodeCell = 3 };

// The registry's own status. The session log keeps jobs with a different
// status set; the status sink maps this one to it.
enum class JobStatus : std::uint8_t { kRunning = 0, kDone = 1, kKilled = 2, kFailed = 3 };

// "Bash", "Pwsh", "Subagent", "CodeCell".
std::string_view job_kind_name(JobKind kind);
// "Running", "Done", "Killed", "Failed".
std::string_view job_status_name(JobStatus status);

// The summary of one job.
struct JobHandle {
  std::string label;
  JobId id;
  JobKind kind = JobKind::kBash;
  JobStatus status = JobStatus::kRunning;
  friend bool operator==(const JobHandle&, const JobHandle&) = default;
};

// A text of a job and its status at that moment (`output` and `wait`).
struct JobSnapshot {
  std::string text;
  JobStatus status = JobStatus::kRunning;
  friend bool operator==(const JobSnapshot&, const JobSnapshot&) = default;
};

// The answer of `read`.
struct JobRead {
  std::string new_output;             // output not yet handed out
  std::optional<std::string> result;  // the final text, handed out once
  bool output_dropped = false;        // output was lost before it was read
  JobStatus status = JobStatus::kRunning;
  friend bool operator==(const JobRead&, const JobRead&) = default;
};

// Where the starters report a job's start and end; the server records them
// in the owner session's log and posts job notices. The registry never
// calls it. Thread-safe; must not block.
class JobStatusSink {
 public:
  virtual ~JobStatusSink() = default;
  // After a successful spawn of a job with an owner session. `kind` is the
  // starter's own name for the kind of job.
  virtual void on_started(std::string_view session_id, std::string_view job_id,
                          std::string_view kind, std::string_view label) = 0;
  // As the job ends: Done or Failed with its text from the body itself,
  // Killed (with a short text) from the body's cleanup when it was stopped.
  // The text is the one the body ends with: a sink keeps it shared, not
  // copied. `waited` tells that a wait was in progress, so no separate
  // notice of the end is needed.
  virtual void on_finished(std::string_view session_id, std::string_view job_id,
                           JobStatus status, std::optional<JobText> text, bool waited) = 0;
};

}  // namespace brelm::tools
