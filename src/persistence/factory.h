// Where session logs come from: created, opened, listed, deleted and
// flushed through a SessionLogFactory.
//
// AsyncLocalFsFactory keeps each session as a JSON-lines file:
//   <sessions dir>/<project key of the cwd>/<session id>.jsonl
// with its lock file (<id>.jsonl.lock) and the behaviour sidecar
// (<id>.behavior.jsonl, removed with the log) beside it. Opening a log
// takes the session's lock (another process: LogError::Busy), removes what
// an interrupted repair of an older build left beside the file, cuts a torn
// last line off when crash repair is on, replays the file, starts its writer
// on the factory's one writer thread and hands out a LockedSessionLog.
//
// One open log per session per process: opening a session that is open
// returns the same log. When the last reference to it goes, its writer
// writes what is queued, syncs and closes, and only then is the session's
// lock given back; an open of the same session meanwhile waits for that.
// Deleting a session that is open here first cuts the log off its file
// (later appends stay in memory) and ends its writer.
//
// The operations that touch the disk run on the blocking pool. The factory
// must outlive the pool's use and is shared by the whole program;
// operations may run concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "config/config.h"
#include "persistence/error.h"
#include "persistence/file_ops.h"
#include "persistence/session_log.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h; the factory's source uses it
}

namespace brelm::persistence {

using StoreResult = LogResult<std::shared_ptr<SessionLogStore>>;

// A stored log as a listing finds it: its session, the modification time
// of the file opening it would read and that file's path (none: not known
// or not readable), as the text the system takes: one listing makes
// thousands, and a std::filesystem::path parses its components whenever
// it is made or copied.
struct PersistedLog {
  base::Uuid id;
  std::optional<std::filesystem::file_time_type> mtime;
  std::optional<std::string> path;
};

class SessionLogFactory {
 public:
  virtual ~SessionLogFactory() = default;
  // A log for a new session, durable (its name synced into its directory)
  // before this answers. An existing file of that id in the same project
  // directory is replayed and appended to, never truncated; one under
  // another working directory's project refuses the call (LogError::Io,
  // EEXIST): a session has one log.
  virtual boost::asio::awaitable<StoreResult> create_log(base::Uuid id,
                                                         std::optional<std::string> cwd) = 0;
  virtual boost::asio::awaitable<LogResult<std::vector<base::Uuid>>> list_persisted() = 0;
  virtual boost::asio::awaitable<StoreResult> open_log(base::Uuid id) = 0;
  // True when the log file was removed.
  virtual boost::asio::awaitable<LogResult<bool>> delete_log(base::Uuid id) = 0;
  virtual std::optional<std::filesystem::file_time_type> log_mtime(const base::Uuid&) const {
    return std::nullopt;
  }
  // list_persisted with log_mtime of each id, by default read one by one.
  virtual boost::asio::awaitable<LogResult<std::vector<PersistedLog>>> list_persisted_with_mtimes();
  // Waits (bounded) until every open log's records are written and synced.
  virtual boost::asio::awaitable<void> flush_all() { co_return; }
  // Gives back a log opened for one request: drops `log` and, when that was
  // the last reference here, waits (bounded) until its writer has written,
  // synced and closed the file and the session's lock is free, so that
  // another process may open the session as soon as the request answers.
  virtual boost::asio::awaitable<void> release_log(std::shared_ptr<SessionLogStore> log) {
    log.reset();
    co_return;
  }
};

// Logs in memory only, for when the sessions directory cannot be used.
class InMemoryFactory final : public SessionLogFactory {
 public:
  explicit InMemoryFactory(SessionLogOptions options = {}) : options_(std::move(options)) {}
  boost::asio::awaitable<StoreResult> create_log(base::Uuid id,
                                                 std::optional<std::string> cwd) override;
  boost::asio::awaitable<LogResult<std::vector<base::Uuid>>> list_persisted() override;
  boost::asio::awaitable<StoreResult> open_log(base::Uuid id) override;
  boost::asio::awaitable<LogResult<bool>> delete_log(base::Uuid id) override;

 private:
  SessionLogOptions options_;
};

// The behaviour trace's hooks into the factory: a tap for every log it
// opens, and removal of a deleted session's sidecar files.
class BehaviorTraceSink {
 public:
  virtual ~BehaviorTraceSink() = default;
  // The tap to install on a log just opened (none: no tap), given its
  // current records, which are lent for the call only. Called on the
  // blocking pool, before anyone else holds the log.
  virtual std::shared_ptr<EntryTap> attach(const base::Uuid& id,
                                           const std::vector<LogEntry>& entries) = 0;
  virtual base::Result<void, base::IoError> remove(const base::Uuid& id) = 0;
};

// The log file of session `id` under `sessions_dir`: the newest
// <id>.jsonl among the project directories right under it (the directory
// itself is not searched; a name that is not a regular file is passed
// over). None when no project directory holds one; the error of listing
// `sessions_dir` when it cannot be listed. Blocks on the file system.
base::Result<std::optional<std::filesystem::path>, std::error_code> find_session_log(
    const std::filesystem::path& sessions_dir, const base::Uuid& id);

struct LocalFactoryOptions {
  // The configured sessions directory and persistence settings.
  static LocalFactoryOptions from_config(std::filesystem::path sessions_dir,
                                         const config::PersistenceConfig& persistence) {
    LocalFactoryOptions o;
    o.sessions_dir = std::move(sessions_dir);
    o.crash_repair = persistence.crash_repair;
    return o;
  }

  std::filesystem::path sessions_dir;
  bool crash_repair = true;
  std::shared_ptr<const base::Clock> clock = base::real_clock();
  FileOps* ops = &real_file_ops();
  MemoryBounds bounds{};
  std::chrono::milliseconds flush_timeout{10'000};  // per writer at flush_all
  std::chrono::milliseconds sync_tick{200};
  std::chrono::milliseconds delete_retry_wait{50};
};

namespace detail {
struct LocalShared;
}

class AsyncLocalFsFactory final : public SessionLogFactory {
 public:
  AsyncLocalFsFactory(async::BlockingPool& pool, LocalFactoryOptions options);
  ~AsyncLocalFsFactory() override;

  // Set once at start-up, before the first log is opened.
  void set_behavior_sink(std::shared_ptr<BehaviorTraceSink> sink);

  boost::asio::awaitable<StoreResult> create_log(base::Uuid id,
                                                 std::optional<std::string> cwd) override;
  boost::asio::awaitable<LogResult<std::vector<base::Uuid>>> list_persisted() override;
  boost::asio::awaitable<StoreResult> open_log(base::Uuid id) override;
  boost::asio::awaitable<LogResult<bool>> delete_log(base::Uuid id) override;
  // Blocks on a directory scan; not for the runtime's threads.
  std::optional<std::filesystem::file_time_type> log_mtime(const base::Uuid& id) const override;
  // One scan of the directories gives the ids and their times.
  boost::asio::awaitable<LogResult<std::vector<PersistedLog>>> list_persisted_with_mtimes() override;
  boost::asio::awaitable<void> flush_all() override;
  boost::asio::awaitable<void> release_log(std::shared_ptr<SessionLogStore> log) override;

  // The newest <id>.jsonl among the project directories (blocking).
  std::optional<std::filesystem::path> find_log_path(const base::Uuid& id) const;

 private:
  async::BlockingPool& pool_;
  std::shared_ptr<detail::LocalShared> shared_;
};

}  // namespace brelm::persistence
