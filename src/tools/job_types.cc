/*
 * Maps job kinds and statuses to the fixed names that the job tools show.
 */
#include "tools/job_types.h"

namespace brelm::tools {

std::string_view job_kind_name(JobKind kind) {
  switch (kind) {
    case JobKind::kBash:
      return "Bash";
    case JobKind::kPwsh:
      return "Pwsh";
    case JobKind::kSubagent:
      return "Subagent";
    case JobKind::kCodeCell:
      return "CodeCell";
  }
  // Reached just for a value outside the enum. The switch has no default, so compilers can warn
  // when an enumerator lacks a case.
  return "Bash";
}

std::string_view job_status_name(JobStatus status) {
  switch (status) {
    case JobStatus::kRunning:
      return "Running";
    case JobStatus::kDone:
      return "Done";
    case JobStatus::kKilled:
      return "Killed";
    case JobStatus::kFailed:
      return "Failed";
  }
  return "Running";
}

}  // namespace brelm::tools
