// The telemetry uploader: one background task per process that moves the
// spooled JSON lines (behaviour and metrics files, spool.h) to the intake.
//
// Each run: take the upload lock (one process per home uploads at a
// time), get a bearer token, list the spool files, load and prune the
// upload state and save it once before anything is sent (a state that
// cannot be written stops the run before anything could be sent twice),
// then read every file from its committed offset in windows, batch its
// complete lines (at most 500 items and 512 KiB of line text), post each
// batch and commit the offset past every accepted or definitively rejected
// batch. Delivery is at least once: a crash between a post and its commit
// sends the batch again. A save syncs the disk, so one runs at a time beside
// the posts and takes every commit made meanwhile; the run ends only once
// its last commit is saved. Lines that are not JSON, or longer than 512 KiB,
// are counted and passed over; an unfinished last line waits for a later
// run. A 401 gets one forced token refresh per batch; a 403 stops the
// stream until the next run; a failed post (429, 5xx, the network) pauses
// the stream until the next run.
//
// The loop logs the changes between running, paused and stopped once each
// (target "telemetry_upload::upload") and keeps ticking for the life of the
// process; after a run that ended Unauthorized it first waits 600 s more.
// Every file call of a run goes to the blocking pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "telemetry/spool.h"

namespace brelm::async {
class BlockingPool;  // runtime.h
class Timer;         // timer.h
}

namespace brelm::telemetry {

class IntakeClient;      // intake.h
class UploadStateStore;  // state.h

// Where the uploader's bearer token comes from. Both operations may run
// concurrently; neither reports an error other than by giving nothing.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  // The token to send now, or nothing when no usable token can be had.
  virtual boost::asio::awaitable<std::optional<std::string>> access_token() = 0;
  // A token to retry with after the intake refused `rejected`, or nothing.
  virtual boost::asio::awaitable<std::optional<std::string>> force_refresh(
      std::string rejected) = 0;
};

// Why a run ended early; the names are the values' form in log fields.
enum class StopReason : std::uint8_t {
  kLocked,        // another process holds the upload lock
  kNoToken,       // the token source gave nothing
  kUnauthorized,  // 401 after a forced refresh, or the refresh gave nothing
  kForbidden,     // 403
  kRetry,         // a post failed in a way that may succeed later
  kState,         // the upload state could not be saved before sending
};
// "Locked", "NoToken", "Unauthorized", "Forbidden", "Retry", "State".
std::string_view stop_reason_name(StopReason reason);

struct RunReport {
  std::uint64_t sent = 0;             // items the intake accepted
  std::uint64_t rejected = 0;         // items it rejected, counted or as a batch
  std::uint64_t skipped_invalid = 0;  // lines not JSON or too long
  friend bool operator==(const RunReport&, const RunReport&) = default;
};

struct RunOutcome {
  RunReport report;
  std::optional<StopReason> stop;  // none: the run went through
};

// Sizes and waits; the defaults are the product's.
struct UploadLimits {
  std::size_t batch_items = 500;
  std::size_t batch_bytes = 512 * 1024;  // sum of the trimmed lines
  std::size_t line_bytes = 512 * 1024;   // longest trimmed line sent
  std::size_t read_window = kReadWindow;
  std::chrono::milliseconds unauthorized_wait = std::chrono::seconds(600);
};

// The uploader's parts, handed over whole to spawn_uploader, whose task is
// then their only user. `blocking` and `timer` must outlive the task.
struct Uploader {
  std::vector<SpoolSource> streams;  // in processing order
  std::filesystem::path lock_path;
  std::shared_ptr<IntakeClient> intake;
  std::shared_ptr<AccessTokenSource> tokens;
  std::shared_ptr<UploadStateStore> state;
  async::BlockingPool* blocking = nullptr;
  std::shared_ptr<async::Timer> timer;  // the wait after Unauthorized; null: real time
  UploadLimits limits;

  // One run, as described above. One run at a time per Uploader.
  boost::asio::awaitable<RunOutcome> run_once();
};

// Starts the upload loop on `executor`: the first run at once, then one
// every `period` (> 0; late runs delay the schedule, never bunch). Takes
// no lock and does no I/O itself. Dropping the handle detaches the task.
async::JoinHandle<void> spawn_uploader(const boost::asio::any_io_executor& executor,
                                       Uploader uploader, std::chrono::milliseconds period);

}  // namespace brelm::telemetry
