// The live behaviour sidecar: every session log the file factory creates or
// opens gets a writer task that keeps the log's sidecar (sink.h) up to date
// while the session runs.
//
// SidecarHook is the factory's behaviour hook. `attach` reduces the records
// the log holds (record.h), starts the session's task and hands back the tap
// the factory installs on the log; from then on the log feeds each appended
// record to the tap, which reduces it and queues it for the task without
// waiting. The task keeps the session's reduced records and, at each flush,
// rebuilds the session's behaviour records from all of them (trace_with,
// final_records) and appends those the sidecar does not hold yet, so each
// record reaches the file once, with the text it had when first written.
//
// A log that is only read (a page, a cold listing) adds nothing to its
// sidecar: the task waits for the log's first new record, and a log that
// closes before one came leaves the sidecar untouched. So a session's
// "opened" record marks an opening that went on to write.
//
// When it flushes:
//   - when the log's first new record comes, over the records the log held
//     (a reopened session continues the sidecar it has; its records whose
//     turn never ended are closed as "unended", its background jobs still
//     open as cancelled); that record then waits its turn like any other;
//   - at once on a turn's end and on a background job's finish;
//   - otherwise `delay` (1 s) after the previous flush, while records wait;
//   - when the log lets its tap go (the log closed): everything left;
//   - on `flush_all`.
// A sidecar that was removed (the session deleted) stops its task for good;
// the sidecar is not made again. Failing appends are logged (WARN) and their
// records offered again at the next flush.
//
// The tasks of one session write one after the other: a session reopened
// while its previous task still writes waits for that task to end.
//
// Disk work and the rebuilding of records run on the blocking pool, one
// job at a time per session, never on the runtime's threads. Log target
// "behavior_trace::sink".
//
// Thread-safety: every member may be called from any thread. The hook must
// outlive the factory it is set on; its tasks keep what they use alive.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "persistence/factory.h"
#include "protocol/client_identity.h"

namespace brelm::async {
class BlockingPool;  // async/runtime.h
class Timer;         // async/timer.h
}

namespace brelm::trace {

class SidecarSink;  // sink.h
struct FoldRecord;  // record.h
struct BehaviorRecord;  // behavior_records.h

struct SidecarOptions {
  // Steady time for the flush delay, wall time for the records' instants.
  // Null: the real timer.
  std::shared_ptr<async::Timer> timer;
  std::chrono::milliseconds delay{1000};
};

class SidecarHook final : public persistence::BehaviorTraceSink {
 public:
  // `executor` runs the tasks, `blocking` their disk work; both must
  // outlive the tasks (the runtime's). Without an identity `attach`
  // installs nothing, while `remove` still removes sidecars.
  SidecarHook(std::shared_ptr<SidecarSink> sink, boost::asio::any_io_executor executor,
              async::BlockingPool& blocking, std::optional<protocol::ClientIdentity> identity,
              SidecarOptions options = {});
  ~SidecarHook() override;

  std::shared_ptr<persistence::EntryTap> attach(
      const base::Uuid& id, const std::vector<persistence::LogEntry>& entries) override;
  // Removes the session's sidecar; a task still running for it writes no
  // more.
  base::Result<void, base::IoError> remove(const base::Uuid& id) override;

  // Waits until every task has flushed what it had received when this was
  // called (a closed log's task: until it has ended), or until `bound` has
  // passed on the hook's timer. False when time ran out first.
  boost::asio::awaitable<bool> flush_all(std::chrono::nanoseconds bound);

  // A session's task as it stands, for tests and diagnostics: records
  // received from the log and flushes done; none when no task runs for it.
  struct Progress {
    uint64_t received = 0;
    uint64_t flushes = 0;
  };
  std::optional<Progress> progress(const base::Uuid& id) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The ids of the records a session's sidecar holds, as a task looks them
// up at every flush. Ids start with the session id; only the rest is kept
// and hashed, which halves the work of each lookup. An id of another
// session is never held.
class WrittenIds {
 public:
  explicit WrittenIds(const base::Uuid& session) : prefix_(session.to_string()) {}

  void add(std::string_view id) {
    if (id.starts_with(prefix_)) suffixes_.emplace(id.substr(prefix_.size()));
  }
  bool contains(std::string_view id) const {
    if (!id.starts_with(prefix_)) return false;
    return suffixes_.contains(id.substr(prefix_.size()));
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return boost::hash_value(s); }
  };
  std::string prefix_;
  boost::unordered_flat_set<std::string, Hash, std::equal_to<>> suffixes_;
};

// Records the task adds after a stored log's own: a "cancelled" finish of
// every background job that the log leaves open (started and never
// finished), numbered on from the last record and stamped with its
// instant. A process that stopped took its jobs with it.
std::vector<FoldRecord> cancelled_jobs(const std::vector<FoldRecord>& records);

// The records of a stored session log as the trace command prints them:
// the chain a sidecar task runs, once, as at a first opening (opening 0),
// with no present beyond the log's own instants, a turn the log leaves
// open sealed at its last instant, and jobs left open as they are. `now`
// stamps the records. Each record goes to `emit` as soon as it is made;
// `records` is released once folded. Returns the number of turns of the
// compact trace.
size_t stored_session_records(std::vector<FoldRecord> records, const base::Uuid& session_id,
                              const protocol::ClientIdentity& identity, int64_t now,
                              const std::function<void(const BehaviorRecord&)>& emit);

}  // namespace brelm::trace
