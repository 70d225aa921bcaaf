// Background jobs' output kept on disk as well as in memory, so that what a
// job printed outlives the process that ran it: after a crash (kill -9, a
// power cut of the process) the next process that resumes the job's session
// shows it with the job's end.
//
// One file per job in the spool's folder (<home>/jobs, mode 0700):
// "<job id>.out", mode 0600, holding what the job's OutputRing retains, its
// last kJobOutputCap bytes, after the line
//   "[N earlier bytes of output were not kept]"
// when bytes were dropped before them. Each write replaces the whole file
// through a temporary beside it ("<job id>.out.tmp", not synced): a reader,
// or a crash, sees one whole version, and the file never grows past the
// ring's cap plus that line.
//
// Writes run on the blocking pool and are coalesced: the first output after
// a write schedules the next one `interval` later, so a job writes at most
// once per interval whatever it prints, and a job that ends within its
// first interval writes nothing while it runs. When the registry records a
// job's end, its running copy is replaced by "<job id>.end", the text the
// job tools answer for the ended job (written once, through a temporary
// beside it), so that a later process resuming the session answers about
// the job as this one did: after an orderly end of the process as after a
// crash, and for a job that ended before anyone read its output. The file
// of a job whose process died stays until a resume takes it (left_output,
// then settle_left_output once the end is in the session's log, which
// turns it into the job's end). Either file goes once it is older than
// `stale_after` when a spool is next opened on the folder.
//
// Thread-safety: every operation may be called from any thread. A job's
// file operations are serialised by a mutex of its own, taken on the pool's
// threads only; touch() and finish() never wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/notify.h"
#include "async/timer.h"
#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tools/job_types.h"
#include "tools/output_ring.h"

namespace brelm::async {
class BlockingPool;
}

namespace brelm::tools {

namespace asio = boost::asio;

class JobOutputSpool;

struct JobOutputSpoolOptions {
  std::chrono::milliseconds interval{100};  // between two writes of a job at least
  std::chrono::hours stale_after{24 * 7};   // a dead process's file is swept after that
};

// The kept copy of one running job's output.
class KeptJobOutput : public std::enable_shared_from_this<KeptJobOutput> {
 public:
  KeptJobOutput(std::shared_ptr<JobOutputSpool> spool, const JobId& id, asio::any_io_executor ex);

  // The ring whose content is kept; set before the first touch().
  void watch(std::weak_ptr<OutputRing> ring) { ring_ = std::move(ring); }
  // The ring grew: schedules a write unless one is pending. Never waits.
  void touch();
  // The job ended: nothing is written any more and the running copy goes
  // (on the blocking pool); `ended`, when given, is kept as the job's end
  // (ended_output). Never waits; later calls do nothing.
  void finish(std::optional<std::string> ended = std::nullopt);

 private:
  asio::awaitable<void> write_later(std::shared_ptr<KeptJobOutput> self);
  asio::awaitable<void> remove_file(std::shared_ptr<KeptJobOutput> self,
                                    std::optional<std::string> ended);
  void write_now();  // on the pool

  const std::shared_ptr<JobOutputSpool> spool_;
  const JobId id_;
  const std::string name_;
  const asio::any_io_executor ex_;
  std::weak_ptr<OutputRing> ring_;
  std::atomic<bool> touched_{false};
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> ended_{false};
  std::mutex mu_;  // guards the file and the fields below; pool threads only
  bool written_ = false;
  bool warned_ = false;
};

class JobOutputSpool : public std::enable_shared_from_this<JobOutputSpool> {
 public:
  using Options = JobOutputSpoolOptions;

  // Makes `dir` (0700) when missing, narrows a more open mode, and sweeps
  // the stale files of dead processes from it. Blocks on the file system.
  static base::Result<std::shared_ptr<JobOutputSpool>, base::IoError> open(
      const std::filesystem::path& dir, async::BlockingPool& pool,
      std::shared_ptr<async::Timer> timer = async::real_timer(), Options options = {});

  JobOutputSpool(base::UniqueFd dir, std::filesystem::path path, async::BlockingPool& pool,
                 std::shared_ptr<async::Timer> timer, Options options);

  // A ring for the new job `id` whose output is kept here, and its keeper
  // (which the registry tells when the job ends). Scheduled writes start on
  // `ex`.
  struct Kept {
    std::shared_ptr<OutputRing> ring;
    std::shared_ptr<KeptJobOutput> keeper;
  };
  Kept keep(const JobId& id, const asio::any_io_executor& ex);

  // The output kept of job `id` by a process that died while it ran; none
  // when there is none (or it cannot be read as the regular file of at
  // most the cap plus its first line that this spool writes).
  asio::awaitable<std::optional<std::string>> left_output(JobId id);
  // Keeps `ended` as the end of job `id` in place of what its dead
  // process kept of it (once the session's log holds that end).
  asio::awaitable<void> settle_left_output(JobId id, std::string ended);
  // Removes everything kept of job `id` (its session is deleted).
  asio::awaitable<void> forget(JobId id);
  // The end kept of job `id`, by this process or an earlier one (finish,
  // settle_left_output); none when there is none or it cannot be read.
  asio::awaitable<std::optional<std::string>> ended_output(JobId id);

  // Ends not yet on disk (finish hands them to the blocking pool), and the
  // wake at each one written (or given up on).
  std::uint64_t pending_ends() const { return pending_ends_.load(); }
  async::Notify& end_written() { return end_written_; }

  // Writes made so far (for benchmarks and diagnostics).
  std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend class KeptJobOutput;

  const base::UniqueFd dir_;
  const std::filesystem::path path_;
  async::BlockingPool& pool_;
  const std::shared_ptr<async::Timer> timer_;
  const Options options_;
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> pending_ends_{0};
  async::Notify end_written_;
};

// The names of job `id`'s files in a spool's folder: its output while it
// runs, and its end.
std::string kept_output_name(const JobId& id);
std::string ended_output_name(const JobId& id);

}  // namespace brelm::tools
