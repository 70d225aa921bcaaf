// InMemoryJobRegistry: the process's JobRegistry. One table, shared by all
// sessions, mapping JobId to a shared entry; the table sits behind a
// synchronous reader-writer lock held only for a lookup, snapshot,
// insertion or removal, and each entry behind a FIFO async mutex taken
// after the table lock was released. A job's ring is locked after its
// entry, never the other way round.
//
// Each job's body runs as a task of its own on the executor of the
// coroutine that spawned it. Ended jobs stay (with their output and
// result) until the table holds more than 200 entries, when the oldest
// ended ones are evicted; running jobs are never evicted.
//
// With a JobOutputSpool, the output of every job that has an owner session
// is kept on disk too while the job runs, and its final text once it ended
// (see job_output_spool.h); left_output and ended_output read what an
// earlier process kept. kill_all waits (within its grace) until the ends
// of the jobs it stopped are on disk.
#pragma once

#include <memory>

#include "async/timer.h"
#include "tools/job_output_spool.h"
#include "tools/job_registry.h"

namespace brelm::tools {

class InMemoryJobRegistry final : public JobRegistry,
                                  public std::enable_shared_from_this<InMemoryJobRegistry> {
 public:
  // `timer` measures wait time-outs and end times; `spool`, when given,
  // keeps the running jobs' output on disk.
  explicit InMemoryJobRegistry(std::shared_ptr<async::Timer> timer = async::real_timer(),
                               std::shared_ptr<JobOutputSpool> spool = nullptr);
  ~InMemoryJobRegistry() override;
  static std::shared_ptr<JobRegistry> arc(std::shared_ptr<async::Timer> timer = async::real_timer(),
                                          std::shared_ptr<JobOutputSpool> spool = nullptr);

  asio::awaitable<base::Result<JobId, std::string>> spawn(JobKind kind, std::string label,
                                                          std::optional<std::string> owner,
                                                          JobBody body) override;
  asio::awaitable<std::vector<JobHandle>> list(std::optional<std::string> owner) override;
  asio::awaitable<std::optional<JobSnapshot>> output(JobId id,
                                                     std::optional<std::string> owner) override;
  asio::awaitable<std::optional<JobRead>> read(JobId id,
                                               std::optional<std::string> owner) override;
  asio::awaitable<std::optional<JobSnapshot>> wait(JobId id, Duration timeout,
                                                   std::optional<std::string> owner) override;
  asio::awaitable<std::optional<JobOutputTap>> output_tap(JobId id) override;
  asio::awaitable<bool> has_waiter(JobId id) override;
  asio::awaitable<std::optional<JobHandle>> kill(JobId id,
                                                 std::optional<std::string> owner) override;
  asio::awaitable<std::size_t> delete_jobs_of(std::string owner) override;
  asio::awaitable<std::size_t> kill_all(Duration grace) override;
  void record_ended(JobId id, JobKind kind, std::string label, std::optional<std::string> owner,
                    JobStatus status, std::string text) override;
  asio::awaitable<std::optional<std::string>> left_output(JobId id) override;
  asio::awaitable<void> settle_left_output(JobId id, std::string text) override;
  asio::awaitable<std::optional<std::string>> ended_output(JobId id) override;

  // Entries in the table now.
  std::size_t size() const;

  struct Entry;
  struct Table;

 private:
  // Removes the oldest ended jobs while the table holds more than the cap.
  void evict_if_needed();

  std::shared_ptr<async::Timer> timer_;
  std::shared_ptr<JobOutputSpool> spool_;
  std::shared_ptr<Table> table_;
};

}  // namespace brelm::tools
