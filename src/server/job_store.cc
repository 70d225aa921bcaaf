/*
 * Holds background jobs in a map guarded by a reader-writer lock and tells subscribers which
 * session changed. Writers change the map under the exclusive lock and signal after releasing it;
 * readers take the shared lock and return copies. Along with the map goes finished_, which must
 * equal the number of records with a finished_at_ms, since eviction computes from it. JobStoreSink
 * feeds tool events into a store, and wire_jobs merges held jobs with those read from the log into
 * one list for the protocol.
 */
#include "server/job_store.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/utf8.h"
#include "base/uuid.h"
#include "derive/jobs.h"

namespace brelm::server {

namespace {

bool is_terminal(JobState s) { return s != JobState::kRunning; }

std::optional<tools::JobText> bounded_detail(std::optional<tools::JobText> detail) {
  if (detail && (*detail)->size() > kMaxJobDetailBytes) {
    // Cuts at the byte limit, then back to the end of the last whole character, so that a
    // three-byte character with two bytes inside the limit is left out entirely. The new string is
    // built before detail is replaced, because head still views the old text.
    const std::string_view head = std::string_view(**detail).substr(0, kMaxJobDetailBytes);
    detail = tools::JobText(std::string(head.substr(0, base::valid_utf8_prefix(head))));
  }
  return detail;
}

protocol::SessionJobStatus wire_status(JobState s) {
  switch (s) {
    case JobState::kRunning: return protocol::SessionJobStatus::kRunning;
    case JobState::kCompleted: return protocol::SessionJobStatus::kCompleted;
    case JobState::kCancelled: return protocol::SessionJobStatus::kCancelled;
    case JobState::kFailed: break;
  }
  return protocol::SessionJobStatus::kFailed;
}

}  // namespace

JobState job_state_of(tools::JobStatus status) {
  switch (status) {
    case tools::JobStatus::kRunning: return JobState::kRunning;
    case tools::JobStatus::kDone: return JobState::kCompleted;
    case tools::JobStatus::kKilled: return JobState::kCancelled;
    case tools::JobStatus::kFailed: break;
  }
  return JobState::kFailed;
}

bool is_subagent_kind(std::string_view kind) { return kind == "subagent" || kind == "subagent_fork"; }

// ---- InMemoryJobStore -------------------------------------------------------------

InMemoryJobStore::InMemoryJobStore(std::shared_ptr<const base::Clock> clock)
    : clock_(std::move(clock)),
      // The receiver that comes with the channel goes at once: a signal
      // nobody subscribed to is dropped.
      signals_(async::broadcast_channel<JobMutation>(kJobSignalCapacity).first) {}

int64_t InMemoryJobStore::now_ms() const { return base::unix_millis(clock_->now()); }

void InMemoryJobStore::signal(std::string session_id) {
  (void)signals_.send(JobMutation{std::move(session_id)});
}

Job InMemoryJobStore::create(std::string session_id, std::string kind, std::string label) {
  Job job{base::Uuid::new_v4().to_string(), std::move(session_id), std::move(kind),
          std::move(label), JobState::kRunning, std::nullopt, now_ms(), std::nullopt};
  {
    std::unique_lock lock(mu_);
    // try_emplace leaves an existing record as it is, so the branch below has to overwrite it and
    // take back its share of the count.
    auto [it, inserted] = jobs_.try_emplace(job.job_id, job);
    if (!inserted) {  // a record it replaces is dropped
      if (it->second.finished_at_ms) --finished_;
      it->second = job;
    }
  }
  signal(job.session_id);
  return job;
}

void InMemoryJobStore::update(std::string_view job_id, JobState state,
                              std::optional<tools::JobText> detail) {
  // Filled under the lock, because the record may be gone by the time the signal is sent.
  std::string session;
  const int64_t now = now_ms();
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(std::string(job_id));
    if (it == jobs_.end()) return;
    Job& job = it->second;
    job.state = state;
    // Replaces the earlier detail even when none is given.
    job.detail = bounded_detail(std::move(detail));
    if (is_terminal(state)) {
      // A second terminal update moves the finish time but is counted once. A return to kRunning
      // keeps finished_at_ms, so the count still holds.
      if (!job.finished_at_ms) ++finished_;
      job.finished_at_ms = now;
    }
    session = job.session_id;
  }
  signal(std::move(session));
}

std::optional<Job> InMemoryJobStore::get(std::string_view job_id) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(std::string(job_id));
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

// The order is that of the hash map, so callers must not rely on it.
std::vector<Job> InMemoryJobStore::list(std::string_view session_id) const {
  std::vector<Job> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, job] : jobs_) {
    if (job.session_id == session_id) out.push_back(job);
  }
  return out;
}

std::vector<Job> InMemoryJobStore::list_all() const {
  std::vector<Job> out;
  std::shared_lock lock(mu_);
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

void InMemoryJobStore::remove(std::string_view job_id) {
  std::string session;
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(std::string(job_id));
    if (it == jobs_.end()) return;
    if (it->second.finished_at_ms) --finished_;
    session = std::move(it->second.session_id);
    jobs_.erase(it);
  }
  signal(std::move(session));
}

void InMemoryJobStore::register_job(Job job) {
  std::string session = job.session_id;
  job.detail = bounded_detail(std::move(job.detail));
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(job.job_id);
    if (it != jobs_.end()) {
      // Registering a finished id again as running takes finished_ from, say, 3 to 2, and the
      // check after the erase does not add it back.
      if (it->second.finished_at_ms) --finished_;
      jobs_.erase(it);
    }
    if (job.finished_at_ms) ++finished_;
    std::string id = job.job_id;
    jobs_.emplace(std::move(id), std::move(job));
    // Runs under the same lock as the insert. The new job can itself be evicted if it arrives
    // finished and is the oldest.
    evict_finished_locked();
  }
  signal(std::move(session));
}

void InMemoryJobStore::evict_finished_locked() {
  if (finished_ <= kMaxFinishedJobs) return;
  // Iterators can be kept here because erasing from an unordered_map invalidates only the erased
  // one. Jobs without a finish time never enter the list, so they are not evicted.
  std::vector<std::pair<int64_t, std::unordered_map<std::string, Job>::iterator>> done;
  done.reserve(finished_);
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->second.finished_at_ms) done.emplace_back(*it->second.finished_at_ms, it);
  }
  // Equal times keep their order in the map.
  std::stable_sort(done.begin(), done.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Cannot wrap below zero: done.size() equals finished_, which is over the limit here. With two
  // over the limit, the two that finished first go.
  const size_t excess = done.size() - kMaxFinishedJobs;
  for (size_t i = 0; i < excess; ++i) jobs_.erase(done[i].second);
  finished_ -= excess;
}

void InMemoryJobStore::purge_session(std::string_view session_id) {
  {
    std::unique_lock lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->second.session_id != session_id) {
        ++it;
        continue;
      }
      if (it->second.finished_at_ms) --finished_;
      it = jobs_.erase(it);
    }
  }
  // Sent even if the session had no jobs.
  signal(std::string(session_id));
}

async::BroadcastReceiver<JobMutation> InMemoryJobStore::subscribe() { return signals_.subscribe(); }

// ---- JobStoreSink -------------------------------------------------------------------

JobStoreSink::JobStoreSink(std::shared_ptr<JobStore> store, std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

void JobStoreSink::on_started(std::string_view session_id, std::string_view job_id,
                              std::string_view kind, std::string_view label) {
  store_->register_job(Job{std::string(job_id), std::string(session_id), std::string(kind),
                           std::string(label), JobState::kRunning, std::nullopt,
                           base::unix_millis(clock_->now()), std::nullopt});
}

void JobStoreSink::on_finished(std::string_view, std::string_view job_id, tools::JobStatus status,
                               std::optional<tools::JobText> text, bool) {
  // The job is found by its id alone, so the session id and the waited flag are not needed.
  store_->update(job_id, job_state_of(status), std::move(text));
}

// ---- wire_jobs ----------------------------------------------------------------------

std::vector<protocol::SessionJob> wire_jobs(std::string_view session_id,
                                            std::span<const derive::JobRecord> records,
                                            std::span<const Job> live) {
  std::vector<protocol::SessionJob> out;
  // The views point into live, which does not change during the call; views into out would break
  // when it grows.
  std::set<std::string_view> live_ids;
  for (const Job& job : live) {
    if (is_subagent_kind(job.kind)) continue;
    live_ids.insert(job.job_id);
    out.push_back(protocol::SessionJob{job.job_id, std::string(session_id), wire_status(job.state),
                                       job.label, job.kind});
  }
  for (const derive::JobRecord& r : records) {
    // A held job wins over its log record, so it is listed once, with the state the store has.
    if (is_subagent_kind(r.kind) || live_ids.count(r.job_id) != 0) continue;
    // Started, never finished, and no longer held: it did not survive.
    const auto status = r.status == protocol::SessionJobStatus::kRunning
                            ? protocol::SessionJobStatus::kFailed
                            : r.status;
    out.push_back(protocol::SessionJob{r.job_id, std::string(session_id), status, r.label, r.kind});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const bool ra = a.status == protocol::SessionJobStatus::kRunning;
    const bool rb = b.status == protocol::SessionJobStatus::kRunning;
    if (ra != rb) return ra;
    // Ids compare as text, so J10 sorts before J2 in the same group.
    return a.job_id < b.job_id;
  });
  return out;
}

}  // namespace brelm::server
