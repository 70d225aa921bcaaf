// Summaries of sessions that are not live ("cold"): what session lists,
// searches and the SDK's list show of a session that exists only as its
// log on disk.
//
// cold_session_list() answers with the session's ColdSummary from the cache
// while the log's modification time (to the millisecond) is the one the
// summary was derived from, and otherwise derives it again from the log (one
// pass over its records, session_summary_closure) and keeps it. A log
// without a modification time (an in-memory log) is derived afresh every
// time and never kept. The cache also remembers the id under which a client
// created a session when that id is not the text of the session's UUID (its
// original id), so that lists show the id the client knows.
//
// With a SummaryStore the cache survives restarts: the checkpoint is loaded
// once, at the first lookup the memory cannot answer, and merged under what
// this process already holds; it is saved after retain_persisted() changed
// something and after forget(). Without a store everything stays in memory
// and retain_persisted() and forget() do nothing.
//
// Thread-safety: any number of tasks may call the cache at once. One plain
// mutex guards the maps; it is held for lookups, inserts, removals and
// copies only, never across a wait (loading, opening and reading a log,
// saving). Two lookups that miss together may both load or both derive;
// merging inserts only absent keys and the later store of a derivation
// wins, so the result is the same.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "base/uuid.h"
#include "server/summary_store.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}
namespace brelm::persistence {
class SessionLogFactory;  // factory.h
struct PersistedLog;      // factory.h
}
namespace brelm::session_log {
struct LogEntry;  // entry.h
}

namespace brelm::server {

// The summary of one session from its log's title, creation time (Unix
// ms) and records, in one pass:
//   seq, updated_at (the last record's time), last_turn_end (the newest
//   turn_end outside rewound ranges), jobs (wire_jobs of the job records,
//   under `session`'s text; none live), blank (no message or queue_push
//   outside rewound ranges), the session_init facts and plan_mode (the last
//   record of each, rewound or not), and search_blob: the lower-cased title
//   and the lower-cased text blocks of user and assistant messages outside
//   rewound ranges, joined by "\n".
// Shared by the server's cold cache and the SDK's cold-session list.
ColdSummary session_summary_closure(std::optional<std::string> title, int64_t created_at,
                                    std::span<const session_log::LogEntry> records,
                                    const base::Uuid& session);

// The summary of the stored log at `path` read straight from the file:
// no lock, no writer, no repair, and only what the summary needs decoded
// (session_log::read_log_entry_skimmed). The same summary as opening the
// log and deriving it (session_summary_closure over its records): lines
// that do not read are passed over, a torn last line with them, and a log
// holding a record of a kind this build may not keep gives none, as
// opening it fails. `now_ms` stands as the creation time of a log without
// records; `buffer` is the read buffer, kept by a caller that reads many
// logs. Blocks on the file.
std::optional<ColdSummary> summarize_log_file(const std::filesystem::path& path,
                                              const base::Uuid& session, int64_t now_ms,
                                              std::string& buffer);

// A file time as Unix milliseconds, truncated towards zero (so a time
// before the epoch is the negated count of its distance).
int64_t mtime_millis(std::filesystem::file_time_type t);

class ColdSessionCache {
 public:
  explicit ColdSessionCache(std::shared_ptr<SummaryStore> store = nullptr)
      : store_(std::move(store)) {}

  bool has_store() const { return store_ != nullptr; }

  // Merges the stored checkpoint in, once (what this process holds wins);
  // callers that read original ids before any summary load it first.
  boost::asio::awaitable<void> load_checkpoint();

  std::optional<std::string> original_id(const base::Uuid& session) const;
  // Records (or replaces) the client's id of a session.
  void record_original_id(const base::Uuid& session, std::string id);

  // Drops what belongs to sessions outside `persisted` and saves the
  // checkpoint when that or anything since the last save changed it.
  boost::asio::awaitable<void> retain_persisted(const std::set<base::Uuid>& persisted);
  // Drops the session's summary and original id and saves the checkpoint,
  // whether or not it held them.
  boost::asio::awaitable<void> forget(const base::Uuid& session);

  // The document of the current maps (version 1).
  SummaryCheckpoint snapshot_checkpoint() const;

 private:
  friend boost::asio::awaitable<std::optional<ColdSummary>> cold_session_list(
      persistence::SessionLogFactory& factory, ColdSessionCache& cache, const base::Uuid& session,
      async::BlockingPool& pool);
  friend boost::asio::awaitable<std::vector<std::optional<ColdSummary>>> cold_session_list_many(
      persistence::SessionLogFactory& factory, ColdSessionCache& cache,
      std::vector<persistence::PersistedLog> sessions, async::BlockingPool* pool);
  friend boost::asio::awaitable<std::optional<ColdSummary>> derive_cold_summary(
      persistence::SessionLogFactory& factory, ColdSessionCache& cache, base::Uuid id,
      std::optional<int64_t> mtime_ms);

  std::optional<ColdSummary> hit(const base::Uuid& session, int64_t mtime_ms) const;
  bool needs_checkpoint() const;
  void merge(SummaryCheckpoint checkpoint);
  void keep(const base::Uuid& session, int64_t mtime_ms, ColdSummary summary);
  SummaryCheckpoint snapshot_locked() const;

  const std::shared_ptr<SummaryStore> store_;
  mutable std::mutex mu_;
  std::map<base::Uuid, SummaryEntry> summaries_;       // guarded by mu_
  std::map<base::Uuid, std::string> original_ids_;     // guarded by mu_
  bool checkpoint_loaded_ = false;                     // guarded by mu_
  bool summaries_dirty_ = false;                       // guarded by mu_
  bool original_ids_dirty_ = false;                    // guarded by mu_
};

// The summary of one cold session, from the cache or its log; nothing when
// the log cannot be opened. The log's modification time is read on `pool`
// (the file factory scans directories for it).
boost::asio::awaitable<std::optional<ColdSummary>> cold_session_list(
    persistence::SessionLogFactory& factory, ColdSessionCache& cache, const base::Uuid& session,
    async::BlockingPool& pool);

// cold_session_list of many logs, with the modification times and paths
// the listing that found them read (list_persisted_with_mtimes: one scan
// for all), answers in their order: the checkpoint loaded first, the
// cached summaries answered from memory, and the others read from their
// files (summarize_log_file) on `pool`, one job per usable core. A log
// whose path is not known, or every log without a pool, is opened and
// derived instead, up to kColdDerivations at a time. The factory and the
// cache must outlive the call.
inline constexpr size_t kColdDerivations = 16;
boost::asio::awaitable<std::vector<std::optional<ColdSummary>>> cold_session_list_many(
    persistence::SessionLogFactory& factory, ColdSessionCache& cache,
    std::vector<persistence::PersistedLog> sessions, async::BlockingPool* pool);

}  // namespace brelm::server
