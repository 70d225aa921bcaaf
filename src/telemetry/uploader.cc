#include "telemetry/uploader.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <variant>

#include "async/interval.h"
#include "async/runtime.h"
#include "async/timer.h"
#include "base/utf8.h"
#include "json/writer.h"
#include "log/log.h"
#include "telemetry/intake.h"
#include "telemetry/state.h"

namespace brelm::telemetry {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kUploadTarget = "telemetry_upload::upload";

// True when `key` belongs to `stream`: "<name>/" and at least one byte more.
bool key_of_stream(std::string_view key, IntakeStream stream) {
  const std::string_view name = stream_name(stream);
  return key.size() > name.size() + 1 && key.starts_with(name) && key[name.size()] == '/';
}

using SaveResult = base::Result<void, base::IoError>;

// One save of the upload state on the blocking pool. It holds the upload
// lock too, so that no other process may take the lock (and write the
// same temporary) before this write has ended, even when the run was
// aborted meanwhile.
asio::awaitable<SaveResult> save_state(async::BlockingPool* blocking,
                                       std::shared_ptr<UploadStateStore> store,
                                       UploadState snapshot,
                                       [[maybe_unused]] std::shared_ptr<base::FileLock> lock) {
  auto save = [store = std::move(store), snapshot = std::move(snapshot)] {
    return store->save(snapshot);
  };
  SaveResult saved = co_await blocking->spawn_blocking(std::move(save));
  co_return saved;
}

// What one run carries from file to file.
//
// Commits update `state` at once; saving it costs a sync of the disk (ms
// each), so one save at a time runs beside the posts, and commits made
// meanwhile are written by the next save: the file always holds the state
// of some earlier commit, and the run waits for the last save before it
// lets go of the lock.
struct Run {
  Uploader& uploader;
  asio::any_io_executor executor;
  std::shared_ptr<base::FileLock> lock;
  RunReport report;
  std::string token;  // replaced by a forced refresh
  UploadState state;
  bool unsaved = false;  // commits since the last save began
  std::optional<async::JoinHandle<SaveResult>> saving;
  std::string buffer;  // the read windows' storage, reused from window to window
};

// Hands a buffer back to its owner when the scope ends.
struct GiveBack {
  std::string& owner;
  std::string& lent;
  ~GiveBack() { owner = std::move(lent); }
};

// Waits for the save under way, if any, and reports its failure. On
// failure the next run starts from the older file and sends the items
// since then again.
asio::awaitable<void> finish_save(Run& run) {
  if (!run.saving) co_return;
  async::JoinResult<SaveResult> saved = co_await run.saving->join();
  run.saving.reset();
  if (saved && *saved) co_return;
  const std::string error = saved ? saved->error().message : saved.error().message;
  BRELM_WARN(kUploadTarget, "telemetry: cannot save upload state; a restart will resend",
             {{"error", error}});
}

void start_save(Run& run) {
  run.unsaved = false;
  run.saving = async::spawn(run.executor, save_state(run.uploader.blocking, run.uploader.state,
                                                     run.state, run.lock));
}

// Writes what was committed and not saved yet, and waits until it is.
asio::awaitable<void> flush_saves(Run& run) {
  co_await finish_save(run);
  if (!run.unsaved) co_return;
  start_save(run);
  co_await finish_save(run);
}

// Pushes one batch and reads the outcome; none when the caller may commit
// past the batch (accepted, or rejected for good).
asio::awaitable<std::optional<StopReason>> send(Run& run, IntakeStream stream,
                                                const Batch& batch) {
  bool refreshed = false;
  for (;;) {
    PostOutcome outcome = co_await run.uploader.intake->post(stream, run.token, batch);
    if (const auto* accepted = std::get_if<Accepted>(&outcome)) {
      run.report.sent += accepted->accepted;
      run.report.rejected += accepted->rejected;
      co_return std::nullopt;
    }
    if (std::holds_alternative<Unauthorized>(outcome)) {
      if (refreshed) co_return StopReason::kUnauthorized;
      refreshed = true;
      std::optional<std::string> fresh = co_await run.uploader.tokens->force_refresh(run.token);
      if (!fresh) co_return StopReason::kUnauthorized;
      run.token = std::move(*fresh);
      continue;
    }
    if (const auto* forbidden = std::get_if<Forbidden>(&outcome)) {
      BRELM_WARN(kUploadTarget, "telemetry: the intake refuses this client",
                 {{"message", forbidden->message}});
      co_return StopReason::kForbidden;
    }
    if (const auto* rejected = std::get_if<Rejected>(&outcome)) {
      BRELM_WARN(kUploadTarget, "telemetry: batch rejected, skipping it",
                 {{"status", rejected->status},
                  {"message", rejected->message},
                  {"items", static_cast<std::uint64_t>(batch.size())}});
      run.report.rejected += batch.size();
      co_return std::nullopt;
    }
    BRELM_DEBUG(kUploadTarget, "telemetry: push failed, will retry",
                {{"message", std::get<Failed>(outcome).message}});
    co_return StopReason::kRetry;
  }
}

// Saves the whole state with `key` at `offset`, unless it is there already.
// A failed save keeps the offset in memory for the rest of the run; the
// next run starts from the older file and sends those items again.
asio::awaitable<void> commit(Run& run, const std::string& key, std::uint64_t offset) {
  auto it = run.state.find(key);
  if (it != run.state.end() && it->second == offset) co_return;
  run.state[key] = offset;
  run.unsaved = true;
  if (run.saving && !run.saving->is_finished()) co_return;  // the next save takes it
  co_await finish_save(run);
  start_save(run);
}

// Ships the complete lines of one file from its committed offset on, one
// read window after another.
asio::awaitable<std::optional<StopReason>> process_file(Run& run, const SpoolFile& file) {
  const UploadLimits& limits = run.uploader.limits;
  std::uint64_t offset = 0;
  if (auto it = run.state.find(file.key); it != run.state.end()) offset = it->second;
  // Unchanged since the listing matched the committed offset: nothing to read.
  if (file.size == offset) co_return std::nullopt;
  // Set after a whole window without a line end: the rest of that line,
  // up to its end in a later window, is passed over without being counted
  // again.
  bool in_long_line = false;
  for (;;) {
    auto read = [path = file.path, offset, window = limits.read_window,
                 storage = std::move(run.buffer)]() mutable {
      return read_from(path, offset, window, std::move(storage));
    };
    auto window = co_await run.uploader.blocking->spawn_blocking(std::move(read));
    if (!window) co_return std::nullopt;  // left for a later run
    // The window's buffer serves the next read, of this file or the next.
    const GiveBack keep{run.buffer, window->bytes};
    const std::string& bytes = window->bytes;
    const bool full = bytes.size() >= limits.read_window;
    std::size_t pos = 0;
    if (in_long_line) {
      const std::size_t end = bytes.find('\n');
      if (end == std::string::npos && !full) co_return std::nullopt;  // not ended yet
      if (end == std::string::npos) {
        offset = window->start + bytes.size();
        co_await commit(run, file.key, offset);
        continue;
      }
      pos = end + 1;
      in_long_line = false;
    }
    std::size_t complete = bytes.rfind('\n');
    if (complete == std::string::npos) {
      if (!full) co_return std::nullopt;  // an unfinished line
      // A whole window without a line end: passed over, counted once.
      ++run.report.skipped_invalid;
      in_long_line = true;
      pos = complete = bytes.size();
    } else {
      ++complete;
    }

    Batch batch;
    std::size_t batch_bytes = 0;
    std::uint64_t cursor = window->start + pos;
    while (pos < complete) {
      const std::size_t newline = bytes.find('\n', pos);
      const std::size_t end = newline == std::string::npos || newline >= complete ? complete
                                                                                    : newline + 1;
      const std::string_view line(bytes.data() + pos, end - pos);
      const std::uint64_t line_start = cursor;
      cursor += line.size();
      pos = end;

      const std::string_view trimmed = base::trim_ascii_white_space(line);
      if (trimmed.empty()) continue;
      if (trimmed.size() > limits.line_bytes) {
        ++run.report.skipped_invalid;
        continue;
      }
      // Items are sent re-written compactly, never copied from the spool.
      auto item = json::compact(trimmed);
      if (!item) {
        ++run.report.skipped_invalid;
        continue;
      }
      if (batch.size() >= limits.batch_items ||
          batch_bytes + trimmed.size() > limits.batch_bytes) {
        std::optional<StopReason> stop = co_await send(run, file.stream, batch);
        if (stop) co_return stop;
        co_await commit(run, file.key, line_start);
        batch.clear();
        batch_bytes = 0;
      }
      batch.push_back(std::move(*item));
      batch_bytes += trimmed.size();
    }
    if (!batch.empty()) {
      std::optional<StopReason> stop = co_await send(run, file.stream, batch);
      if (stop) co_return stop;
    }
    offset = window->start + complete;
    co_await commit(run, file.key, offset);
  }
}

asio::awaitable<void> upload_loop(Uploader uploader, std::chrono::milliseconds period) {
  if (period <= std::chrono::milliseconds::zero()) {
    throw std::invalid_argument("the upload period must be greater than zero");
  }
  const std::shared_ptr<async::Timer> timer =
      uploader.timer ? uploader.timer : async::real_timer();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::Interval every(executor, period, async::MissedTicks::kDelay);
  std::optional<StopReason> previous;
  for (;;) {
    co_await every.tick();
    RunOutcome outcome = co_await uploader.run_once();
    if (outcome.stop != previous) {
      if (!outcome.stop) {
        BRELM_DEBUG(kUploadTarget, "telemetry: upload resumed");
      } else if (*outcome.stop == StopReason::kUnauthorized ||
                 *outcome.stop == StopReason::kForbidden) {
        BRELM_WARN(kUploadTarget, "telemetry: upload stopped",
                   {{"reason", log::Display{std::string(stop_reason_name(*outcome.stop))}}});
      } else {
        BRELM_DEBUG(kUploadTarget, "telemetry: upload paused",
                    {{"reason", log::Display{std::string(stop_reason_name(*outcome.stop))}}});
      }
      previous = outcome.stop;
    }
    const RunReport& r = outcome.report;
    if (r.sent + r.rejected + r.skipped_invalid > 0) {
      BRELM_DEBUG(kUploadTarget, "telemetry: upload run",
                  {{"sent", r.sent}, {"rejected", r.rejected}, {"skipped_invalid", r.skipped_invalid}});
    }
    if (outcome.stop == StopReason::kUnauthorized) {
      co_await timer->sleep_for(uploader.limits.unauthorized_wait);
    }
  }
}

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::kLocked: return "Locked";
    case StopReason::kNoToken: return "NoToken";
    case StopReason::kUnauthorized: return "Unauthorized";
    case StopReason::kForbidden: return "Forbidden";
    case StopReason::kRetry: return "Retry";
    case StopReason::kState: return "State";
  }
  return "Retry";
}

asio::awaitable<RunOutcome> Uploader::run_once() {
  RunOutcome outcome;
  auto take_lock = [path = lock_path] { return acquire_lock(path); };
  std::optional<base::FileLock> lock = co_await blocking->spawn_blocking(std::move(take_lock));
  if (!lock) {
    outcome.stop = StopReason::kLocked;
    co_return outcome;
  }
  std::optional<std::string> token = co_await tokens->access_token();
  if (!token) {
    outcome.stop = StopReason::kNoToken;
    co_return outcome;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Run run{*this, executor, std::make_shared<base::FileLock>(std::move(*lock)), {},
          std::move(*token), {}, false, std::nullopt, {}};

  auto list = [sources = streams] { return list_files(sources); };
  SpoolListing listing = co_await blocking->spawn_blocking(std::move(list));
  auto load = [store = state] { return store->load(); };
  run.state = co_await blocking->spawn_blocking(std::move(load));

  // Offsets of files gone from a stream that was listed are dropped; those
  // of streams that are not configured or could not be read stay.
  std::unordered_set<std::string_view> present;
  present.reserve(listing.files.size());
  for (const SpoolFile& f : listing.files) present.insert(f.key);
  for (auto it = run.state.begin(); it != run.state.end();) {
    const bool listed_stream =
        std::any_of(listing.listed.begin(), listing.listed.end(),
                    [&it](IntakeStream stream) { return key_of_stream(it->first, stream); });
    it = listed_stream && !present.contains(it->first) ? run.state.erase(it) : std::next(it);
  }
  // Saved before anything is sent, even unchanged: a state that cannot be
  // written must stop the run before a batch could be sent twice.
  SaveResult saved = co_await save_state(blocking, state, run.state, run.lock);
  if (!saved) {
    BRELM_WARN(kUploadTarget, "telemetry: cannot save upload state -- not sending",
               {{"error", saved.error().message}});
    outcome.stop = StopReason::kState;
    co_return outcome;
  }

  std::vector<IntakeStream> stopped;
  for (const SpoolFile& file : listing.files) {
    if (std::find(stopped.begin(), stopped.end(), file.stream) != stopped.end()) continue;
    std::optional<StopReason> stop = co_await process_file(run, file);
    if (stop) {
      if (!outcome.stop) outcome.stop = stop;
      stopped.push_back(file.stream);
    }
  }
  co_await flush_saves(run);
  outcome.report = run.report;
  co_return outcome;
}

async::JoinHandle<void> spawn_uploader(const asio::any_io_executor& executor, Uploader uploader,
                                       std::chrono::milliseconds period) {
  return async::spawn(executor, upload_loop(std::move(uploader), period));
}

}  // namespace brelm::telemetry
