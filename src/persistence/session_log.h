// The session log: every record of one session, in memory, numbered and
// stamped as it is appended, handed to the log's writer, and paged out to
// clients.
//
// SessionLogStore is the interface the rest of the system uses; SessionLog
// implements it in memory, and the factory's LockedSessionLog (factory.h)
// forwards to a SessionLog that has a file and a writer. A log with a
// writer hands each accepted record to it as one encoded line; when the
// writer has gone it appends the line to the file itself (logged: it
// blocks the caller); a log without a file keeps records in memory only.
//
// Rules of the append path:
// - Turn fence: a record of a turn-bearing kind (message, turn and step
//   brackets, first_token, stream_end, tool_call, tool_result, usage,
//   step_error) whose turn is lower than the current turn is refused with
//   StaleTurn; nothing changes.
// - A record counts only once it is accepted: its sequence number, the
//   derived state (turn, step, title, effective settings, read grants) and
//   the memory counters change after the line went to the writer or to the
//   file, never for a record whose direct write failed.
// - After each append, memory is bounded: old tool results, code-cell
//   payloads and reasoning texts are replaced by markers once their byte
//   counters pass a high-water mark (MemoryBounds). Only the tool-result
//   prune is recorded (a compaction_prune record) and survives a reopen.
//
// The derived views of a log (the model's messages, the projections, jobs)
// are computed from entries() / read_entries() by the derivation
// functions; this interface does not carry them yet.
//
// Thread-safety: every operation may be called from any thread or task.
// One reader-writer lock guards the state; it is held only around
// in-memory work (and the rare direct write), never across a co_await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"

#include "base/clock.h"
#include "base/result.h"
#include "base/uuid.h"
#include "derive/messages.h"
#include "derive/record_index.h"
#include "config/enums.h"
#include "persistence/error.h"
#include "persistence/file_ops.h"
#include "protocol/message.h"
#include "protocol/message_list.h"
#include "session_log/entry.h"

namespace brelm::persistence {

using session_log::LogEntry;
using session_log::LogEntryType;

template <class T>
using LogResult = base::Result<T, LogError>;

class LogWriter;

// Sees every accepted record, in sequence order, under the log's write
// lock: it must not block and must not call back into the log.
class EntryTap {
 public:
  virtual ~EntryTap() = default;
  virtual void feed(const LogEntry& entry) = 0;
};

enum class PageDirection : uint8_t { kBackward, kForward };

struct EntryPage {
  std::vector<LogEntry> entries;  // page order: newest first for kBackward
  bool has_more = false;          // records lie beyond the page in its direction
  std::optional<uint64_t> next_cursor;  // seq of the page's last record
};

// High- and low-water marks of the three memory counters, in bytes.
struct MemoryBounds {
  uint64_t tool_result_high = 64ull << 20;
  uint64_t tool_result_low = 32ull << 20;
  uint64_t code_cell_high = 16ull << 20;
  uint64_t code_cell_low = 8ull << 20;
  uint64_t reasoning_high = 64ull << 20;
  uint64_t reasoning_low = 32ull << 20;
};

inline constexpr std::string_view kToolResultPruneMarker =
    "[auto-pruned: tool result removed to bound session memory]";
inline constexpr std::string_view kReasoningPruneMarker =
    "[auto-pruned: reasoning text removed to bound session memory]";

// Maps (session id text, receipt id, path) of a file block to a new path.
using FileRefMap = std::function<std::optional<std::filesystem::path>(
    std::string_view session_id, std::string_view receipt_id, std::string_view path)>;

class SessionLogStore {
 public:
  virtual ~SessionLogStore() = default;

  virtual base::Uuid session_id() const = 0;
  // Appends one record; the new record's seq. A failing memory prune that
  // follows is logged, not returned: the record is in the log.
  virtual boost::asio::awaitable<LogResult<uint64_t>> append(LogEntryType kind) = 0;
  // The append alone, without the memory bounds; never suspends.
  virtual LogResult<uint64_t> append_best_effort(LogEntryType kind) = 0;
  // Resumes once every record accepted so far is in the log's file:
  // written, so that it outlives this process, though not yet synced (the
  // writer syncs on its own schedule). What answers a client that its input
  // was taken waits for this first. At once for a log without a file.
  virtual boost::asio::awaitable<void> written() { co_return; }
  // Gives back what the records hold for nothing while no turn runs (the
  // record list's spare room, left by its growth); for a sweep over the
  // sessions that wait for a prompt. Nothing while a turn is open.
  virtual void release_idle_memory() {}
  // turn_start of the next turn (step back to 0); the new turn number.
  virtual boost::asio::awaitable<LogResult<uint64_t>> start_turn() = 0;
  // step_start of the next step of the current turn; the new step number.
  virtual boost::asio::awaitable<LogResult<uint64_t>> start_step() = 0;
  virtual boost::asio::awaitable<LogResult<uint64_t>> append_message(protocol::Message m) = 0;
  virtual boost::asio::awaitable<LogResult<uint64_t>> end_turn(std::string reason) = 0;
  virtual boost::asio::awaitable<LogResult<uint64_t>> end_step() = 0;
  virtual boost::asio::awaitable<LogResult<uint64_t>> end_step_completing(
      bool turn_completing, std::optional<std::string> finish_reason) = 0;
  virtual uint64_t current_turn() const = 0;
  virtual uint64_t current_step() const = 0;
  // seq of the first seed_boundary record.
  virtual std::optional<uint64_t> seed_boundary_seq() const = 0;
  // Independent copies of every record, in log order.
  virtual std::vector<LogEntry> entries() const = 0;
  // Calls `visit` once with the record list, under the read lock: it must
  // not append to this log.
  virtual void read_entries(const std::function<void(const std::vector<LogEntry>&)>& visit)
      const = 0;
  // The same with an index of the records (derive/record_index.h), for
  // newest-first reads that should not walk the whole log. SessionLog
  // keeps its index as records arrive; this default indexes them first.
  virtual void read_indexed(const std::function<void(const derive::IndexedRecords&)>& visit) const;
  virtual size_t len() const = 0;
  virtual bool is_empty() const = 0;
  // One page: kBackward takes records with seq <= cursor (all without one),
  // newest first; kForward those with seq > cursor, oldest first.
  virtual EntryPage entries_paginated(std::optional<uint64_t> cursor, PageDirection direction,
                                      uint32_t limit) const = 0;
  // A new in-memory log under a fresh id holding the records with seq <=
  // up_to (all without it), re-appended; no file, no lock.
  virtual boost::asio::awaitable<LogResult<std::shared_ptr<SessionLogStore>>> fork(
      std::optional<uint64_t> up_to) = 0;
  virtual std::optional<std::string> title() const = 0;
  virtual std::pair<std::optional<config::SandboxMode>, std::optional<config::ApprovalPolicy>>
  effective_security() const = 0;
  virtual std::optional<bool> effective_plan_mode() const = 0;
  virtual std::vector<std::string> read_grants() const = 0;
  virtual std::optional<config::ToolMode> effective_tool_mode() const = 0;
  // The first record's time in Unix milliseconds; the log object's creation
  // time while it has none.
  virtual int64_t created_at() const = 0;
  // Rewrites the paths of file blocks in messages and compaction summaries,
  // in memory only.
  virtual void rebase_file_refs(const FileRefMap& map) = 0;
  // Applies prunes and, when at least one matched, appends their
  // compaction_prune record: (pruned count, bytes removed).
  virtual boost::asio::awaitable<LogResult<std::pair<uint64_t, uint64_t>>> prune_tool_results(
      std::vector<session_log::PruneRecord> prunes) = 0;

  // Derivations over the records, computed under the read lock.
  // The conversation the model sees next (rewinds and compactions applied,
  // unanswered tool calls given results). While a turn is open (from its
  // turn_start to its turn_end) SessionLog keeps it between calls and
  // extends it with the records appended since, and the list shares the
  // kept messages: taking it copies none of them. Between turns nothing is
  // kept (a live session waiting for its next prompt holds its history
  // once, in its records): each call derives the list for itself.
  virtual protocol::MessageList derive_messages() const;
  // The same, up to the last completed turn.
  std::vector<protocol::Message> derive_completed_turn_messages() const;
  // What clients show beside the conversation (title, model selection,
  // todo, goal, statistics, ...).
  json::Object derive_projections() const;
};

// The state behind a SessionLog's lock; replay fills a fresh one.
struct SessionLogInner {
  std::vector<LogEntry> entries;
  std::vector<std::string> read_grants;
  std::optional<std::filesystem::path> log_path;  // for the direct write
  std::optional<std::string> title;
  uint64_t next_seq = 1;
  uint64_t current_turn = 0;
  uint64_t current_step = 0;
  // The last turn bracket seen was a turn_start: a turn is running (or a
  // dead process left it open).
  bool turn_open = false;
  std::shared_ptr<LogWriter> writer;
  std::shared_ptr<EntryTap> tap;
  int64_t created_at_ms = 0;
  uint64_t tool_result_bytes = 0;
  uint64_t reasoning_bytes = 0;
  uint64_t code_cell_bytes = 0;
  std::optional<config::ApprovalPolicy> approval_policy;
  std::optional<bool> plan_mode;
  std::optional<config::ToolMode> tool_mode;
  std::optional<config::SandboxMode> sandbox_mode;
};

struct SessionLogOptions {
  std::shared_ptr<const base::Clock> clock = base::real_clock();
  FileOps* ops = &real_file_ops();  // for the direct write; outlives the log
  MemoryBounds bounds{};
};

class SessionLog final : public SessionLogStore, public std::enable_shared_from_this<SessionLog> {
 public:
  // A log in memory only: no file, no writer.
  static std::shared_ptr<SessionLog> in_memory_with_id(const base::Uuid& id,
                                                       SessionLogOptions options = {});
  // A log around a state built by the opener (replay), with its file and
  // writer already in `inner`.
  static std::shared_ptr<SessionLog> from_state(const base::Uuid& id, SessionLogInner inner,
                                                SessionLogOptions options);

  // Installs the tap, replacing an earlier one.
  void set_tap(std::shared_ptr<EntryTap> tap);
  // Cuts the log off its file: the writer is dropped and later records
  // stay in memory. Returns the writer it had, if any.
  std::shared_ptr<LogWriter> detach_file();

  base::Uuid session_id() const override { return id_; }
  boost::asio::awaitable<LogResult<uint64_t>> append(LogEntryType kind) override;
  LogResult<uint64_t> append_best_effort(LogEntryType kind) override;
  boost::asio::awaitable<void> written() override;
  void release_idle_memory() override;
  boost::asio::awaitable<LogResult<uint64_t>> start_turn() override;
  boost::asio::awaitable<LogResult<uint64_t>> start_step() override;
  boost::asio::awaitable<LogResult<uint64_t>> append_message(protocol::Message m) override;
  boost::asio::awaitable<LogResult<uint64_t>> end_turn(std::string reason) override;
  boost::asio::awaitable<LogResult<uint64_t>> end_step() override;
  boost::asio::awaitable<LogResult<uint64_t>> end_step_completing(
      bool turn_completing, std::optional<std::string> finish_reason) override;
  uint64_t current_turn() const override;
  uint64_t current_step() const override;
  std::optional<uint64_t> seed_boundary_seq() const override;
  std::vector<LogEntry> entries() const override;
  void read_entries(const std::function<void(const std::vector<LogEntry>&)>& visit)
      const override;
  void read_indexed(const std::function<void(const derive::IndexedRecords&)>& visit) const override;
  size_t len() const override;
  bool is_empty() const override;
  EntryPage entries_paginated(std::optional<uint64_t> cursor, PageDirection direction,
                              uint32_t limit) const override;
  boost::asio::awaitable<LogResult<std::shared_ptr<SessionLogStore>>> fork(
      std::optional<uint64_t> up_to) override;
  std::optional<std::string> title() const override;
  std::pair<std::optional<config::SandboxMode>, std::optional<config::ApprovalPolicy>>
  effective_security() const override;
  std::optional<bool> effective_plan_mode() const override;
  std::vector<std::string> read_grants() const override;
  std::optional<config::ToolMode> effective_tool_mode() const override;
  int64_t created_at() const override;
  void rebase_file_refs(const FileRefMap& map) override;
  boost::asio::awaitable<LogResult<std::pair<uint64_t, uint64_t>>> prune_tool_results(
      std::vector<session_log::PruneRecord> prunes) override;

  protocol::MessageList derive_messages() const override;

  // The memory counters (tool results, reasoning, code cells), for tests
  // and diagnostics.
  struct Counters {
    uint64_t tool_result_bytes = 0, reasoning_bytes = 0, code_cell_bytes = 0;
  };
  Counters counters() const;

  // Private: use the factories above.
  SessionLog(const base::Uuid& id, SessionLogInner inner, SessionLogOptions options);

 private:
  enum class Fence : bool { kOff, kOn };
  // Stamps, hands off and keeps one record; under the write lock.
  LogResult<uint64_t> accept_locked(LogEntryType kind, Fence fence);
  // The memory bounds after an append.
  boost::asio::awaitable<void> bound_memory();
  std::vector<session_log::PruneRecord> pick_auto_prunes() const;
  void trim_old_code_cell_payloads();
  void prune_old_reasoning_text();
  // Forgets the kept conversation and indexes the records again; under the
  // write lock, after records already kept changed in place.
  void forget_derived_locked();

  const base::Uuid id_;
  const SessionLogOptions options_;
  mutable std::shared_mutex mu_;
  SessionLogInner inner_;  // guarded by mu_
  std::string line_;       // guarded by mu_: the line being handed to the writer
  derive::RecordIndex index_;  // guarded by mu_: synced on every append
  // The conversation kept between derive_messages calls while a turn is
  // open; dropped at its end. Readers share mu_, so conversation_mu_
  // (taken after mu_) guards it.
  mutable std::mutex conversation_mu_;
  mutable derive::ConversationCache conversation_;  // guarded by conversation_mu_
};

// ---- shared by the append path and replay ---------------------------------------------

// The bytes an entry adds to the code-cell counter: the compact JSON length
// of a code_cell_dispatch's non-null arguments and result; 0 otherwise.
uint64_t code_cell_payload_size(const LogEntry& entry);

// How a record changes the derived state: kAppend follows the record
// (turn_start sets the turn); kReplay keeps the largest turn and step seen,
// as a damaged file may hold them out of order.
enum class FoldMode : uint8_t { kAppend, kReplay };
void fold_entry(SessionLogInner& inner, const LogEntry& entry, FoldMode mode);

// Replaces, in `entries`, the rendered text of the first tool-result block
// answering each prune in the message it names; (matched, bytes saved).
std::pair<uint64_t, uint64_t> apply_prunes(std::vector<LogEntry>& entries,
                                           const std::vector<session_log::PruneRecord>& prunes);

}  // namespace brelm::persistence
