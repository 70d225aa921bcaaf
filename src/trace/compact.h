// The compact projection: a behaviour model (model.h) becomes the compact
// trace (compact_types.h), and `trace_with` runs the whole chain from a
// session's records.
//
// `project_with` closes the turns that can no longer end by themselves (one
// superseded by a later turn, or one the caller seals), gives each started
// turn an accumulator, hands every event to the accumulator of its turn,
// attaches background jobs to the tool calls that started them, finishes
// each accumulator into its `TraceTurn` (time by state, ordered steps, tool
// statistics) and adds the session's header and summary.
//
// Everything here is a pure function of its arguments: no clock (the
// present is an argument), no file, no state kept between calls; nothing
// fails, and data that does not fit (an event of a turn that never started,
// an outcome that is not identifier-like) is dropped. All may run
// concurrently on distinct arguments; the model passed in is never changed.
//
// Lifetime: a trace from `project_with` borrows its turns' texts and shapes
// from the model passed in (compact_types.h): keep the model alive and
// unchanged while the trace is used. `trace_with` hands back a trace that
// owns its model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/uuid.h"
#include "protocol/client_identity.h"
#include "trace/compact_types.h"
#include "trace/model.h"
#include "trace/record.h"
#include "trace/timeshare.h"

namespace brelm::session_log {
struct LogEntry;  // session_log/entry.h
}

namespace brelm::trace {

// An instant as text: "%Y-%m-%dT%H:%M:%S.mmmZ" in UTC, proleptic Gregorian.
// Years 0 to 9999 have four digits; other years a sign and at least four
// ("+10000-01-01T00:00:00.000Z", "-0001-..."). An instant outside the years
// -262143 to 262142 is written as the Unix epoch.
std::string iso(int64_t instant_ms);
// The same text appended to `out`, without making a string.
void append_iso(std::string& out, int64_t instant_ms);

// Whether a member of a tool's result shape is written: a false
// "truncated" and an integer 0 "exit_code" say nothing.
bool shown_result_member(std::string_view key, const json::Value& value);

// Tokens estimated from characters: chars / 4, rounded up.
constexpr uint64_t token_estimate(uint64_t chars) { return chars / 4 + (chars % 4 != 0); }

// The category of a tool by its whole name: "read", "write", "edit",
// "execute" (shell and MCP server tools), "search", "fetch", "spawn", else
// "control".
std::string_view tool_category(std::string_view tool_name);

// A turn's steps by number: kept in ascending order of their numbers.
// Steps mostly arrive in order, so a new one is usually appended.
using StepMap = std::vector<TraceStep>;

// The step `number` of `steps`, made starting at `started_at` when there is
// none. The reference lives until the next step is made.
TraceStep& step_entry(StepMap& steps, uint64_t number, int64_t started_at);
// The step `number` of `steps`, or nullptr.
TraceStep* find_step(StepMap& steps, uint64_t number);

// One turn under construction inside the projection.
struct Acc {
  TraceTurn turn;
  std::vector<Span> spans;  // in the order they were made
  // One (context kind, estimated tokens) per injected item, in log order.
  std::vector<std::pair<std::string_view, uint64_t>> injected;
  int64_t window_start_ms = 0;
  int64_t window_end_ms = 0;  // never before window_start_ms
  StepMap steps;
  int64_t server_tool_ms = 0;  // server-side tool time, each step's share capped by its stream
  // Injected items by the step number their event carries.
  std::map<uint64_t, std::vector<TraceInjected>> injected_by_step;
  bool held = false;  // the turn's records are held: summary figures only
};

// The finished turn of `acc`, which it consumes: its time breakdown (with the provider's
// server-tool time carved out of streaming), its steps in order with the
// context injected before each, its reasoning-token total, tool statistics,
// error counts and injected-context summary. Of a held turn: its steps and
// reasoning-token total only.
TraceTurn finish_turn(Acc&& acc);

// The latest instant the model records (event ends, turn ends, entities
// first seen); 0 when it records none.
int64_t latest_timestamp(const BehaviorModel& model);

// The seal of a stored session whose last started turn has no end (the
// process stopped in the middle of it): the model's latest instant, at
// which the projection closes that turn as "unended". None when that turn
// ended or no turn started.
std::optional<int64_t> seal_instant(const BehaviorModel& model);

// The summary of `turns` (finished, in turn order), keeping the title
// tokens, last model and plan mode of `base`.
TraceSummary summarize_turns(const TraceSummary& base, std::span<const TraceTurn> turns);

// The same summary built turn by turn: after each add(), current() is
// summarize_turns(base, the turns added so far).
class SummaryTotals {
 public:
  explicit SummaryTotals(const TraceSummary& base);
  void add(const TraceTurn& turn);
  const TraceSummary& current() const { return summary_; }

 private:
  TraceSummary summary_;
  uint64_t turns_ = 0;
  bool reasoning_seen_ = false;
  boost::unordered_flat_set<std::string_view> entities_seen_;
  boost::unordered_flat_set<std::string_view> children_seen_;
};

// The turns a sidecar holds every record of (final_records' `complete`
// after a successful append), with the number of the model's events when
// that was learned. A flush hands them to the next projection, which then
// makes of them only what the session summary counts: their records are
// final, while the summary after a later turn still adds them up. A turn
// that has an event past `events` (the log went on with it) is projected
// in full again.
struct HeldTurns {
  boost::unordered_flat_set<uint64_t> turns;
  size_t events = 0;
};

// The compact trace of `model`. `now` is the present (by default the
// model's latest instant); a turn that started at or before `seal` and has
// not ended is closed as "unended", as is one a later turn superseded.
// `held`: turns whose records the caller holds (above); their `TraceTurn`s
// are marked `records_held`.
CompactTrace project_with(const BehaviorModel& model, const protocol::ClientIdentity& identity,
                          std::optional<int64_t> now, std::optional<int64_t> seal,
                          const HeldTurns* held = nullptr);

// fold, then project_with: the compact trace of a session's records, in log
// order, holding the model it borrows from. `session_id` is the session as
// the caller knows it.
CompactTrace trace_with(std::span<const FoldRecord> records, std::optional<base::Uuid> session_id,
                        const protocol::ClientIdentity& identity, std::optional<int64_t> now,
                        std::optional<int64_t> seal);
CompactTrace trace_with(std::span<const session_log::LogEntry> entries,
                        std::optional<base::Uuid> session_id,
                        const protocol::ClientIdentity& identity, std::optional<int64_t> now,
                        std::optional<int64_t> seal);

}  // namespace brelm::trace
