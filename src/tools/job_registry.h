// JobRegistry: every background job of the process. A starter (the shell
// tool, the subagent spawner, code mode) hands in a job body; the registry
// gives it an id, runs it as a task of its own, keeps its output (via its
// OutputRing), result and status, lets the job tools read and wait for it,
// and stops it on request. Jobs live in memory; a registry may also keep
// their output on disk while they run, so that the output of a job cut
// short by the death of its process can be shown after a restart.
//
// A job may have an owner session. Every operation that answers about one
// job or lists jobs takes an optional owner and answers only about the jobs
// that owner may see: those without an owner and those of the same session.
// A job the owner may not see is answered exactly like an unknown id
// (nullopt). No owner sees every job.
//
// Thread-safety: every operation may be called from any task at any time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/shared.h"
#include "tools/job_types.h"
#include "tools/output_ring.h"
#include "tools/tool.h"

namespace brelm::tools {

namespace asio = boost::asio;

// The work of a job: ends with a result text or an error text. Dropped at
// its next suspension point when the job is killed; its RAII guards are
// where a body stops its process and reports Killed.
using JobBody = asio::awaitable<base::Result<JobText, JobText>>;

inline constexpr std::size_t kMaxRunningJobsPerSession = 10;
inline constexpr std::size_t kMaxKeptJobs = 200;

class JobRegistry {
 public:
  virtual ~JobRegistry() = default;

  // Starts `body` as a job. Fails without running the body when `owner`
  // already has 10 running jobs: "background job limit reached for this
  // session — wait for a job to finish or kill one (<n> active)".
  virtual asio::awaitable<base::Result<JobId, std::string>> spawn(
      JobKind kind, std::string label, std::optional<std::string> owner, JobBody body) = 0;
  // The visible jobs, in no particular order.
  virtual asio::awaitable<std::vector<JobHandle>> list(std::optional<std::string> owner) = 0;
  // A running job's retained output, else its final text; changes nothing.
  virtual asio::awaitable<std::optional<JobSnapshot>> output(JobId id,
                                                             std::optional<std::string> owner) = 0;
  // The output since the previous read, and once the final text. The read
  // position belongs to the job, not to the caller.
  virtual asio::awaitable<std::optional<JobRead>> read(JobId id,
                                                       std::optional<std::string> owner) = 0;
  // Waits until the job ends (its final text) or `timeout` passes (its
  // retained output, Running).
  virtual asio::awaitable<std::optional<JobSnapshot>> wait(JobId id, Duration timeout,
                                                           std::optional<std::string> owner) = 0;
  // A tap on a running job's ring; nullopt for an unknown or ended job.
  virtual asio::awaitable<std::optional<JobOutputTap>> output_tap(JobId id) = 0;
  // Whether a `wait` on the job is in progress.
  virtual asio::awaitable<bool> has_waiter(JobId id) = 0;
  // Stops a running job (its body is dropped; this does not wait for it)
  // and answers its summary after the attempt; an ended job is left alone.
  virtual asio::awaitable<std::optional<JobHandle>> kill(JobId id,
                                                         std::optional<std::string> owner) = 0;
  // The session is deleted: stops its running jobs and forgets every job
  // of it, with what the disk keeps of them; answers how many were running.
  virtual asio::awaitable<std::size_t> delete_jobs_of(std::string owner) = 0;
  // Stops every running job and waits at most `grace` for their tasks to
  // end; answers how many were stopped.
  virtual asio::awaitable<std::size_t> kill_all(Duration grace) = 0;
  // Knows a job that an earlier process ran (and left unfinished when it
  // died with it): ended with `status` and `text` as its final text, so
  // that the job tools answer about it. An id already known is left as it
  // is.
  virtual void record_ended(JobId id, JobKind kind, std::string label,
                            std::optional<std::string> owner, JobStatus status, std::string text) = 0;
  // What such a job had printed when its process died, as that process
  // kept it on disk (its retained tail); none when nothing was kept.
  virtual asio::awaitable<std::optional<std::string>> left_output(JobId id) = 0;
  // Keeps `text` as that job's end in place of its kept output, once the
  // job's end is recorded elsewhere.
  virtual asio::awaitable<void> settle_left_output(JobId id, std::string text) = 0;
  // The final text an earlier process kept of a job that ended under it
  // (done, failed, or stopped by a kill or by that process's orderly
  // end); none when nothing was kept.
  virtual asio::awaitable<std::optional<std::string>> ended_output(JobId id) = 0;
};

}  // namespace brelm::tools
