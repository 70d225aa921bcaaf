// Summaries of sessions that are not live, kept across restarts.
//
// Listing and searching sessions needs a summary of every session on disk,
// and deriving one means reading its log. The cold session cache
// (cold_cache.h) keeps what it derived, stamped with the modification time
// of the log; this store makes that cache survive restarts as one JSON
// document, "session-summaries.json" in the home directory:
//
//   {
//     "version": 1,
//     "entries": {
//       "<session uuid>": {
//         "mtime_ms": <log mtime, Unix ms>,
//         "summary": { <the ColdSummary keys, absent values as null, but
//                       "first_prompt", "turns" and "original_id" left out
//                       when absent> }
//       }
//     },
//     "original_ids": { "<session uuid>": "<the client's id>" }
//   }
//
// Written whole, two-space indented, keys in declared order (the members of
// the two maps in UUID byte order), no line end after the last brace; a
// job's "label" and "kind" are left out when absent, every other absent
// value is written as null. Read strictly: one JSON value; "version" and
// "entries" required, "original_ids" defaulted; unknown keys skipped, a key
// twice in one record fails, a key twice in a map keeps the later value; a
// map key that is not a UUID ("UUID parsing failed: ..."), an unknown
// enumeration text or a wrong type fails the whole document.
//
// The store never fails towards its caller: a missing file loads as the
// empty checkpoint (version 0) silently; an unreadable or foreign file, or
// one from a newer format (version above 1), loads as empty with a warning;
// a save that fails is logged and dropped. Every summary can be derived
// again from the logs. Log target "server::summary_store".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "protocol/settings.h"
#include "protocol/web_api.h"
#include "serde/error.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
}

namespace brelm::server {

// What a session list shows of a session that is not live.
struct ColdSummary {
  std::optional<std::string> title;
  int64_t created_at = 0;                // Unix ms of the log's first record
  std::optional<int64_t> updated_at;     // Unix ms of its last record
  uint64_t seq = 0;                      // records in the log
  bool blank = false;                    // no message or queued prompt outside rewinds
  std::optional<std::string> cwd;        // from the last session_init
  std::optional<std::string> agent_preset;
  std::optional<std::string> parent_session;
  std::optional<protocol::SandboxMode> sandbox_mode;
  std::optional<protocol::ApprovalPolicy> approval_policy;
  std::optional<std::string> client_kind;
  std::optional<protocol::SessionOrigin> origin;
  bool continuable = false;
  bool plan_mode = false;                // from the last plan_mode record
  std::optional<std::string> last_turn_end;
  std::vector<protocol::SessionJob> jobs;
  std::string search_blob;  // lower-cased title and user/assistant texts, "\n"-joined
  std::optional<std::string> first_prompt{};  // SummaryPieces::first_prompt
  std::optional<uint64_t> turns{};            // absent in entries stored before it was kept
  // The id a client created the session under, from the first
  // session_init that records one (absent in older logs and entries).
  std::optional<std::string> original_id{};
  // Prompts queued and never delivered (derive::owed_prompts); absent in
  // entries stored before it was kept.
  std::optional<uint64_t> owed_prompts{};
  friend bool operator==(const ColdSummary&, const ColdSummary&) = default;
};

struct SummaryEntry {
  int64_t mtime_ms = 0;  // the log's modification time when derived
  ColdSummary summary;
  friend bool operator==(const SummaryEntry&, const SummaryEntry&) = default;
};

inline constexpr uint32_t kSummaryCheckpointVersion = 1;

struct SummaryCheckpoint {
  uint32_t version = 0;
  std::map<base::Uuid, SummaryEntry> entries;
  std::map<base::Uuid, std::string> original_ids;
  friend bool operator==(const SummaryCheckpoint&, const SummaryCheckpoint&) = default;
};

// The document's text form, and its reader (errors with their position).
std::string write_summary_checkpoint(const SummaryCheckpoint& checkpoint);
serde::Result<SummaryCheckpoint> read_summary_checkpoint(std::string_view text);

class SummaryStore {
 public:
  virtual ~SummaryStore() = default;
  // The stored checkpoint, or the empty one.
  virtual boost::asio::awaitable<SummaryCheckpoint> load() = 0;
  // Replaces the stored checkpoint; a failure is logged.
  virtual boost::asio::awaitable<void> save(const SummaryCheckpoint& checkpoint) = 0;
};

// The file store. Each save writes a fresh temporary beside the file
// ("<name>.<random uuid>.tmp") and renames it over the file, so saves may
// overlap and the last rename wins; a temporary is never left behind.
// File work runs on `pool`, which must outlive the store. Warnings:
//   "summary checkpoint unreadable — ignoring" (error)
//   "summary checkpoint from a newer format — ignoring, re-deriving" (version)
//   "summary checkpoint temp write failed — skipping save" (error)
//   "summary checkpoint publish failed — skipping save" (error)
class LocalFsSummaryStore final : public SummaryStore {
 public:
  LocalFsSummaryStore(std::filesystem::path path, async::BlockingPool& pool)
      : path_(std::move(path)), pool_(pool) {}

  boost::asio::awaitable<SummaryCheckpoint> load() override;
  boost::asio::awaitable<void> save(const SummaryCheckpoint& checkpoint) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  async::BlockingPool& pool_;
};

// The largest checkpoint file read; a larger one is unreadable.
inline constexpr uint64_t kMaxSummaryCheckpointBytes = 1ull << 30;

}  // namespace brelm::server
