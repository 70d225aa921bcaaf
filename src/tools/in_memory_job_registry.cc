#include "tools/in_memory_job_registry.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "async/sync.h"
#include "async/task.h"
#include "async/watch.h"
#include "log/log.h"

namespace brelm::tools {

namespace {
constexpr std::string_view kLogTarget = "tools::seam::jobs";
// The first line of the final text kept of a job that was stopped, its
// retained output after it.
constexpr std::string_view kKilledEnd = "[killed before it finished; its output until then follows]";
constexpr std::string_view kStoppedAtExitEnd =
    "[stopped when the process that ran it ended; its output until then follows]";
}  // namespace

struct InMemoryJobRegistry::Entry {
  Entry(JobKind kind, std::string label, std::optional<std::string> session,
        JobOutputSpool::Kept kept = {})
      : kind(kind),
        session(std::move(session)),
        output(kept.ring ? std::move(kept.ring) : std::make_shared<OutputRing>()),
        keeper(std::move(kept.keeper)),
        label(std::move(label)) {}

  // Fixed at spawn: read without the entry lock.
  const JobKind kind;
  const std::optional<std::string> session;
  const std::shared_ptr<OutputRing> output;
  // Keeps the output on disk while the job runs; none without a spool.
  const std::shared_ptr<KeptJobOutput> keeper;

  async::Mutex mu;  // FIFO; guards everything below
  std::string label;
  JobStatus status = JobStatus::kRunning;
  JobText result;
  std::optional<base::SteadyTime> finished_at;
  async::WatchSender<bool> done = make_done();
  std::uint64_t read_cursor = 0;
  std::optional<async::JoinHandle<void>> task;
  bool result_delivered = false;
  // `finished_at`, published when the status leaves Running, for eviction
  // to read without taking the entry lock; empty while the job runs.
  std::atomic<base::SteadyTime::rep> ended_at{kRunningMark};
  static constexpr base::SteadyTime::rep kRunningMark = std::numeric_limits<base::SteadyTime::rep>::min();

  bool visible_to(const std::optional<std::string>& owner) const {
    return !owner || !session || *session == *owner;
  }
  JobHandle handle(const JobId& id) const { return JobHandle{label, id, kind, status}; }
  // An ended job whose output was read to its end keeps none of it: a read
  // from the cursor answers nothing either way, and the final text holds
  // what the job came to. Under `mu`.
  void settle_output() {
    if (status != JobStatus::kRunning && read_cursor >= output->total()) output->discard_retained();
  }
  // Leaves Running: stamps the end and wakes every waiter; `kept` is what
  // the disk keeps of the job from now on. Under `mu`.
  void end(JobStatus to, base::SteadyTime now, std::optional<std::string> kept = std::nullopt) {
    status = to;
    finished_at = now;
    ended_at.store(now.time_since_epoch().count());
    done.send_replace(true);
    if (keeper) keeper->finish(std::move(kept));
  }
  // The final text kept of a job stopped now: `first_line`, then what its
  // ring retains. Under `mu`.
  std::string stopped_text(std::string_view first_line) const {
    OutputRing::Since all = output->since(0);
    std::string text(first_line);
    text += '\n';
    if (const std::uint64_t dropped = all.next - all.text.size(); dropped > 0) {
      text += "[" + std::to_string(dropped) + " earlier bytes of output were not kept]\n";
    }
    text += all.text;
    return text;
  }

 private:
  // The done cell counts only the waits subscribed to it.
  static async::WatchSender<bool> make_done() {
    auto [tx, rx] = async::watch_channel<bool>(false);
    return std::move(tx);
  }
};

struct InMemoryJobRegistry::Table {
  mutable std::shared_mutex mu;
  std::unordered_map<JobId, std::shared_ptr<Entry>> jobs;
  // The jobs of each owner session, so that counting and stopping them
  // does not walk the whole table.
  std::unordered_map<std::string, std::vector<std::pair<JobId, std::shared_ptr<Entry>>>> by_session;

  void insert(const JobId& id, std::shared_ptr<Entry> entry) {
    if (entry->session) by_session[*entry->session].emplace_back(id, entry);
    jobs.emplace(id, std::move(entry));
  }
  // Removes `it`; the entry is handed back to be released after the lock.
  std::shared_ptr<Entry> erase(std::unordered_map<JobId, std::shared_ptr<Entry>>::iterator it) {
    std::shared_ptr<Entry> entry = std::move(it->second);
    if (entry->session) {
      auto group = by_session.find(*entry->session);
      std::erase_if(group->second, [&](const auto& p) { return p.first == it->first; });
      if (group->second.empty()) by_session.erase(group);
    }
    jobs.erase(it);
    return entry;
  }
  std::vector<std::pair<JobId, std::shared_ptr<Entry>>> of_session(const std::string& owner) const {
    std::shared_lock lock(mu);
    auto it = by_session.find(owner);
    if (it == by_session.end()) return {};
    return it->second;
  }

  std::shared_ptr<Entry> find(const JobId& id) const {
    std::shared_lock lock(mu);
    auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second;
  }
  // (id, entry) of every job.
  std::vector<std::pair<JobId, std::shared_ptr<Entry>>> snapshot() const {
    std::shared_lock lock(mu);
    return {jobs.begin(), jobs.end()};
  }
};

namespace {

using Entry = InMemoryJobRegistry::Entry;

// Runs the body of one job to its end and records the end, unless the job
// was stopped meanwhile. When the task is aborted the body is dropped at
// its suspension point and nothing is recorded: kill did that already.
asio::awaitable<void> run_job(JobBody body, std::shared_ptr<Entry> entry,
                              std::shared_ptr<async::Timer> timer) {
  std::optional<base::Result<JobText, JobText>> outcome;
  std::exception_ptr thrown;
  try {
    outcome.emplace(co_await std::move(body));
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) std::rethrow_exception(thrown);
    // A body that throws ends Failed with the exception's text; left
    // Running it would count against the session's limit for good.
    std::string text = "job body failed";
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    outcome.emplace(base::Fail(std::move(text)));
  }
  async::MutexGuard lock = co_await entry->mu.lock();
  if (entry->status != JobStatus::kRunning) co_return;
  const bool ok = outcome->ok();
  JobText text = ok ? std::move(*outcome).value() : std::move(*outcome).error();
  // Kept as the body made it when within the cap: the caller that hands it
  // to the model shares the same bytes.
  entry->result = text->size() <= kJobResultCap ? std::move(text) : JobText(truncate_tail(*text));
  entry->task.reset();
  std::optional<std::string> kept;
  if (entry->keeper) kept.emplace(*entry->result);
  entry->end(ok ? JobStatus::kDone : JobStatus::kFailed, timer->now(), std::move(kept));
  entry->settle_output();
}

}  // namespace

InMemoryJobRegistry::InMemoryJobRegistry(std::shared_ptr<async::Timer> timer,
                                         std::shared_ptr<JobOutputSpool> spool)
    : timer_(std::move(timer)), spool_(std::move(spool)), table_(std::make_shared<Table>()) {}

InMemoryJobRegistry::~InMemoryJobRegistry() = default;

std::shared_ptr<JobRegistry> InMemoryJobRegistry::arc(std::shared_ptr<async::Timer> timer,
                                                      std::shared_ptr<JobOutputSpool> spool) {
  return std::make_shared<InMemoryJobRegistry>(std::move(timer), std::move(spool));
}

std::size_t InMemoryJobRegistry::size() const {
  std::shared_lock lock(table_->mu);
  return table_->jobs.size();
}

asio::awaitable<base::Result<JobId, std::string>> InMemoryJobRegistry::spawn(
    JobKind kind, std::string label, std::optional<std::string> owner, JobBody body) {
  if (owner) {
    // Every entry of the session is locked with waiting (not skipped when
    // busy), so the limit cannot be passed by a job that was being read.
    auto mine = table_->of_session(*owner);
    std::size_t running = 0;
    for (auto& [id, entry] : mine) {
      async::MutexGuard lock = co_await entry->mu.lock();
      if (entry->status == JobStatus::kRunning) ++running;
    }
    if (running >= kMaxRunningJobsPerSession) {
      co_return base::Fail(
          "background job limit reached for this session \u2014 wait for a job to finish or "
          "kill one (" + std::to_string(running) + " active)");
    }
  }

  const JobId id = base::Uuid::new_v4();
  auto ex = co_await asio::this_coro::executor;
  // Only a session's jobs can be shown again when that session resumes.
  JobOutputSpool::Kept kept;
  if (spool_ && owner) kept = spool_->keep(id, ex);
  auto entry = std::make_shared<Entry>(kind, std::move(label), std::move(owner), std::move(kept));
  bool over_cap;
  {
    std::unique_lock lock(table_->mu);
    table_->insert(id, entry);
    over_cap = table_->jobs.size() > kMaxKeptJobs;
  }
  if (over_cap) evict_if_needed();

  async::JoinHandle<void> task = async::spawn(ex, run_job(std::move(body), entry, timer_));
  {
    async::MutexGuard lock = co_await entry->mu.lock();
    if (entry->status == JobStatus::kKilled) {
      task.abort();  // killed before its handle was stored
    } else if (entry->status == JobStatus::kRunning) {
      entry->task.emplace(std::move(task));
    }
  }
  co_return id;
}

void InMemoryJobRegistry::record_ended(JobId id, JobKind kind, std::string label,
                                       std::optional<std::string> owner, JobStatus status,
                                       std::string text) {
  // Nobody else holds the new entry: its fields are set before it is
  // published, without its lock.
  auto entry = std::make_shared<Entry>(kind, std::move(label), std::move(owner));
  entry->result = JobText(std::move(text));
  entry->end(status == JobStatus::kRunning ? JobStatus::kKilled : status, timer_->now());
  bool over_cap;
  {
    std::unique_lock lock(table_->mu);
    if (table_->jobs.contains(id)) return;
    table_->insert(id, std::move(entry));
    over_cap = table_->jobs.size() > kMaxKeptJobs;
  }
  if (over_cap) evict_if_needed();
}

asio::awaitable<std::optional<std::string>> InMemoryJobRegistry::left_output(JobId id) {
  if (!spool_) co_return std::nullopt;
  std::optional<std::string> kept = co_await spool_->left_output(id);
  co_return kept;
}

asio::awaitable<void> InMemoryJobRegistry::settle_left_output(JobId id, std::string text) {
  if (spool_) co_await spool_->settle_left_output(id, std::move(text));
}

asio::awaitable<std::optional<std::string>> InMemoryJobRegistry::ended_output(JobId id) {
  if (!spool_) co_return std::nullopt;
  std::optional<std::string> kept = co_await spool_->ended_output(id);
  co_return kept;
}

void InMemoryJobRegistry::evict_if_needed() {
  // The end times are read from their published copies, so no entry lock
  // is taken: only ended jobs can go, and a job never returns to Running.
  std::size_t seen = 0;
  std::vector<std::pair<JobId, base::SteadyTime>> ended;
  {
    std::shared_lock lock(table_->mu);
    for (const auto& [id, entry] : table_->jobs) {
      ++seen;
      auto at = entry->ended_at.load();
      if (at == Entry::kRunningMark) continue;
      ended.emplace_back(id, base::SteadyTime(base::SteadyTime::duration(at)));
    }
  }
  if (ended.empty()) {
    BRELM_WARN(kLogTarget,
               "job registry over cap with only running jobs \u2014 tolerating (each output is "
               "bounded)",
               {{"running", static_cast<std::uint64_t>(seen)}});
    return;
  }
  std::stable_sort(ended.begin(), ended.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::shared_ptr<Entry>> evicted;  // released after the lock
  std::unique_lock lock(table_->mu);
  for (const auto& [id, at] : ended) {
    if (table_->jobs.size() <= kMaxKeptJobs) break;
    auto it = table_->jobs.find(id);
    if (it == table_->jobs.end()) continue;
    evicted.push_back(table_->erase(it));
  }
}

asio::awaitable<std::vector<JobHandle>> InMemoryJobRegistry::list(
    std::optional<std::string> owner) {
  std::vector<JobId> ids;
  {
    std::shared_lock lock(table_->mu);
    ids.reserve(table_->jobs.size());
    for (const auto& [id, entry] : table_->jobs) ids.push_back(id);
  }
  std::vector<JobHandle> out;
  for (const JobId& id : ids) {
    std::shared_ptr<Entry> entry = table_->find(id);
    if (!entry || !entry->visible_to(owner)) continue;
    async::MutexGuard lock = co_await entry->mu.lock();
    out.push_back(entry->handle(id));
  }
  co_return out;
}

asio::awaitable<std::optional<JobSnapshot>> InMemoryJobRegistry::output(
    JobId id, std::optional<std::string> owner) {
  std::shared_ptr<Entry> entry = table_->find(id);
  if (!entry || !entry->visible_to(owner)) co_return std::nullopt;
  async::MutexGuard lock = co_await entry->mu.lock();
  if (entry->status == JobStatus::kRunning) {
    co_return JobSnapshot{entry->output->snapshot(), JobStatus::kRunning};
  }
  co_return JobSnapshot{*entry->result, entry->status};
}

asio::awaitable<std::optional<JobRead>> InMemoryJobRegistry::read(
    JobId id, std::optional<std::string> owner) {
  std::shared_ptr<Entry> entry = table_->find(id);
  if (!entry || !entry->visible_to(owner)) co_return std::nullopt;
  async::MutexGuard lock = co_await entry->mu.lock();
  OutputRing::Since fresh = entry->output->since(entry->read_cursor);
  entry->read_cursor = fresh.next;
  JobRead out{std::move(fresh.text), std::nullopt, fresh.dropped, entry->status};
  if (entry->status != JobStatus::kRunning && !entry->result_delivered) {
    entry->result_delivered = true;
    out.result = *entry->result;
  }
  entry->settle_output();
  co_return out;
}

asio::awaitable<std::optional<JobSnapshot>> InMemoryJobRegistry::wait(
    JobId id, Duration timeout, std::optional<std::string> owner) {
  std::shared_ptr<Entry> entry = table_->find(id);
  if (!entry || !entry->visible_to(owner)) co_return std::nullopt;
  std::optional<async::WatchReceiver<bool>> done;
  {
    // Subscribed before the first look, so an end after it always wakes us.
    async::MutexGuard lock = co_await entry->mu.lock();
    done.emplace(entry->done.subscribe());
  }
  const base::SteadyTime start = timer_->now();
  const base::SteadyTime deadline =
      timeout > base::SteadyTime::max() - start
          ? base::SteadyTime::max()
          : start + std::chrono::duration_cast<base::SteadyTime::duration>(timeout);
  for (;;) {
    JobSnapshot now;
    {
      async::MutexGuard lock = co_await entry->mu.lock();
      now.status = entry->status;
      now.text = now.status == JobStatus::kRunning ? entry->output->snapshot() : *entry->result;
    }
    if (now.status != JobStatus::kRunning || timer_->now() >= deadline) co_return now;
    (void)co_await async::with_deadline(*timer_, deadline, done->changed());
  }
}

asio::awaitable<std::optional<JobOutputTap>> InMemoryJobRegistry::output_tap(JobId id) {
  std::shared_ptr<Entry> entry = table_->find(id);
  if (!entry) co_return std::nullopt;
  async::MutexGuard lock = co_await entry->mu.lock();
  if (entry->status != JobStatus::kRunning) co_return std::nullopt;
  co_return JobOutputTap(entry->output);
}

asio::awaitable<bool> InMemoryJobRegistry::has_waiter(JobId id) {
  std::shared_ptr<Entry> entry = table_->find(id);
  if (!entry) co_return false;
  async::MutexGuard lock = co_await entry->mu.lock();
  co_return entry->done.receiver_count() > 0;
}

namespace {
// Stops a running job under its lock: aborts its runner (handing the
// handle to `stopped` when given) and records Killed, `first_line`
// beginning the text kept of it. False when the job had ended already.
bool stop_locked(Entry& entry, base::SteadyTime now, std::vector<async::JoinHandle<void>>* stopped,
                 std::string_view first_line = kKilledEnd, bool keep_end = true) {
  if (entry.status != JobStatus::kRunning) return false;
  if (entry.task) {
    entry.task->abort();
    if (stopped) stopped->push_back(std::move(*entry.task));
    entry.task.reset();
  }
  std::optional<std::string> kept;
  if (entry.keeper && keep_end) kept = entry.stopped_text(first_line);
  entry.end(JobStatus::kKilled, now, std::move(kept));
  entry.settle_output();
  return true;
}
}  // namespace

asio::awaitable<std::optional<JobHandle>> InMemoryJobRegistry::kill(
    JobId id, std::optional<std::string> owner) {
  std::shared_ptr<Entry> entry = table_->find(id);
  if (!entry || !entry->visible_to(owner)) co_return std::nullopt;
  async::MutexGuard lock = co_await entry->mu.lock();
  stop_locked(*entry, timer_->now(), nullptr);
  co_return entry->handle(id);
}

asio::awaitable<std::size_t> InMemoryJobRegistry::delete_jobs_of(std::string owner) {
  // Every job of the session is locked with waiting, so a job that is busy
  // being read at this moment is stopped too. A stopped job keeps no end:
  // nobody will ask for it.
  auto mine = table_->of_session(owner);
  std::size_t stopped = 0;
  for (auto& [id, entry] : mine) {
    async::MutexGuard lock = co_await entry->mu.lock();
    if (stop_locked(*entry, timer_->now(), nullptr, kKilledEnd, /*keep_end=*/false)) ++stopped;
  }
  std::vector<std::shared_ptr<Entry>> forgotten;  // released after the lock
  {
    std::unique_lock lock(table_->mu);
    for (auto& [id, entry] : mine) {
      auto it = table_->jobs.find(id);
      if (it != table_->jobs.end()) forgotten.push_back(table_->erase(it));
    }
  }
  if (spool_) {
    for (auto& [id, entry] : mine) co_await spool_->forget(id);
  }
  co_return stopped;
}

asio::awaitable<std::size_t> InMemoryJobRegistry::kill_all(Duration grace) {
  auto all = table_->snapshot();
  std::vector<async::JoinHandle<void>> stopping;
  std::size_t stopped = 0;
  for (auto& [id, entry] : all) {
    async::MutexGuard lock = co_await entry->mu.lock();
    if (stop_locked(*entry, timer_->now(), &stopping, kStoppedAtExitEnd)) ++stopped;
  }
  const base::SteadyTime now = timer_->now();
  const base::SteadyTime until =
      grace > base::SteadyTime::max() - now
          ? base::SteadyTime::max()
          : now + std::chrono::duration_cast<base::SteadyTime::duration>(grace);
  if (!stopping.empty()) {
    auto join_all = [](std::vector<async::JoinHandle<void>>& tasks) -> asio::awaitable<void> {
      for (auto& t : tasks) (void)co_await t.join();
    };
    auto joined = co_await async::with_deadline(*timer_, until, join_all(stopping));
    if (!joined) {
      BRELM_WARN(kLogTarget, "kill_all: jobs still stopping after the grace period",
                 {{"killed", static_cast<std::uint64_t>(stopped)}});
    }
  }
  // The ends of the jobs go to disk on the blocking pool: the process may
  // be about to end, and a later one shows them after a resume.
  while (spool_ && spool_->pending_ends() > 0 && timer_->now() < until) {
    // A wake that comes before the wait is kept for it.
    asio::awaitable<void> written = spool_->end_written().notified();
    auto woken = co_await async::with_deadline(*timer_, until, std::move(written));
    (void)woken;  // an end written, or the grace's end
  }
  co_return stopped;
}

}  // namespace brelm::tools
