// The server's record of background jobs: for every job of every session,
// what it is, whether it still runs and when it ended; the signal that a
// session's jobs changed; and the jobs as clients see them.
//
// The tool layer's job registry owns the running jobs; it reports each
// start and end through tools::JobStatusSink, which the server implements
// with JobNoticeSink (job_notice.h) over a JobStoreSink. The store lives in
// memory only and starts empty; the durable history of a session's jobs is
// the pair of job_started / job_finished records in its log, and wire_jobs()
// merges both views.
//
// Thread-safety: every operation may be called from any thread; none waits
// or fails. One reader-writer lock guards the records; copies are made
// under it, and a change's signal goes out after it is released, so a
// receiver that re-reads at once sees the change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/broadcast.h"
#include "base/clock.h"
#include "protocol/web_api.h"
#include "tools/job_types.h"

namespace brelm::derive {
struct JobRecord;  // derive/jobs.h
}

namespace brelm::server {

enum class JobState : uint8_t { kRunning, kCompleted, kCancelled, kFailed };

// The state a reported finish status stands for (Running, Done, Killed,
// Failed -> Running, Completed, Cancelled, Failed).
JobState job_state_of(tools::JobStatus status);

struct Job {
  std::string job_id;
  std::string session_id;
  std::string kind;  // "bash", "code_cell", "subagent", "subagent_fork", ...
  std::string label;
  JobState state = JobState::kRunning;
  // What came with the job's end: the job's own text, shared with the
  // others who keep it (a cut copy when it is longer than the bound).
  std::optional<tools::JobText> detail;
  int64_t started_at_ms = 0;          // Unix milliseconds
  std::optional<int64_t> finished_at_ms;
  friend bool operator==(const Job&, const Job&) = default;
};

// "The jobs of this session changed"; receivers re-read them.
struct JobMutation {
  std::string session_id;
};

// Finished records kept at most; older ones are dropped when a job starts.
inline constexpr size_t kMaxFinishedJobs = 1000;
// Signals a subscriber may fall behind before it loses the oldest.
inline constexpr size_t kJobSignalCapacity = 256;
// The longest detail kept of a job's end (the rest is cut at a character
// boundary): a job's whole output may come with it.
inline constexpr size_t kMaxJobDetailBytes = 4096;

class JobStore {
 public:
  virtual ~JobStore() = default;

  // A new running job under a fresh random id.
  virtual Job create(std::string session_id, std::string kind, std::string label) = 0;
  // Sets the state and replaces the detail (none clears it); a terminal
  // state stamps the finish time again. An unknown id changes nothing and
  // signals nothing.
  virtual void update(std::string_view job_id, JobState state,
                      std::optional<tools::JobText> detail) = 0;
  virtual std::optional<Job> get(std::string_view job_id) const = 0;
  // The session's jobs, in no defined order.
  virtual std::vector<Job> list(std::string_view session_id) const = 0;
  virtual std::vector<Job> list_all() const = 0;
  virtual void remove(std::string_view job_id) = 0;
  // Inserts `job` under its id, replacing a record of the same id, then
  // drops the oldest finished records (by finish time, across sessions)
  // beyond kMaxFinishedJobs. Running records are never dropped.
  virtual void register_job(Job job) = 0;
  // Drops the session's records; signals the session even when it had none.
  virtual void purge_session(std::string_view session_id) = 0;
  // Sees the signals sent after this call.
  virtual async::BroadcastReceiver<JobMutation> subscribe() = 0;
};

class InMemoryJobStore final : public JobStore {
 public:
  explicit InMemoryJobStore(std::shared_ptr<const base::Clock> clock = base::real_clock());

  Job create(std::string session_id, std::string kind, std::string label) override;
  void update(std::string_view job_id, JobState state, std::optional<tools::JobText> detail) override;
  std::optional<Job> get(std::string_view job_id) const override;
  std::vector<Job> list(std::string_view session_id) const override;
  std::vector<Job> list_all() const override;
  void remove(std::string_view job_id) override;
  void register_job(Job job) override;
  void purge_session(std::string_view session_id) override;
  async::BroadcastReceiver<JobMutation> subscribe() override;

 private:
  void signal(std::string session_id);
  void evict_finished_locked();
  int64_t now_ms() const;

  const std::shared_ptr<const base::Clock> clock_;
  async::BroadcastSender<JobMutation> signals_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Job> jobs_;  // guarded by mu_
  size_t finished_ = 0;                        // records with a finish time; guarded by mu_
};

// The store's side of the tool layer's status reports: a start registers a
// running job, an end updates its state and detail. Thread-safe as the store.
class JobStoreSink final : public tools::JobStatusSink {
 public:
  JobStoreSink(std::shared_ptr<JobStore> store, std::shared_ptr<const base::Clock> clock);

  void on_started(std::string_view session_id, std::string_view job_id, std::string_view kind,
                  std::string_view label) override;
  void on_finished(std::string_view session_id, std::string_view job_id, tools::JobStatus status,
                   std::optional<tools::JobText> text, bool waited) override;

  const std::shared_ptr<JobStore>& store() const { return store_; }

 private:
  std::shared_ptr<JobStore> store_;
  std::shared_ptr<const base::Clock> clock_;
};

// Whether a kind names a subagent run ("subagent", "subagent_fork"): such
// jobs are reported to their parent by the subagent layer, not listed.
bool is_subagent_kind(std::string_view kind);

// A session's jobs as clients see them: the store's view of each job wins
// over its log records; subagent runs are left out; a job the log shows
// started and never finished, and the store does not hold, is "failed".
// Every entry carries `session_id` (not the record's own). Running jobs
// first, then the rest; each group by job id, byte order.
std::vector<protocol::SessionJob> wire_jobs(std::string_view session_id,
                                            std::span<const derive::JobRecord> records,
                                            std::span<const Job> live);

}  // namespace brelm::server
