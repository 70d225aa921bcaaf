// A session's stored history as clients read it: its log records turned
// into session events (the record clients also receive live), cut to a
// page of the newest events, under a header that says who the session is.
// The follow stream's snapshot, session/page and the SDK's paging all use
// these; an event read back here looks as it did live (the data builders
// are the live mapping's, protocol/event_data.h) except where noted below.
//
// Which records become events. Every record yields at most one event; its
// `seq` is the record's, its `time` the record's time in milliseconds.
//   message          by role, as a live appended message; a user message
//                    holding nothing but tool results yields none
//   turn_start/_end, step_start/_end, first_token, llm_retry,
//   llm_retry_started, tool_call, tool_result, model_selection, the
//   question and approval records, compaction_start/_summary/_end,
//   rewind, step_error, code_cell_dispatch     their event type
//   every other kind (queue, todo, goal, usage, session settings, jobs,
//   renames, prunes, stream ends, seed boundaries, unreadable records)
//                    none
// Where history differs from the live form of the same thing: turn_end
// carries the stored reason text and no "error"; step_error carries
// "turn" and "step"; a compaction summary adds "provider", "model",
// "max_tokens" and "shadowed_token_count" (each null when unknown); an
// assistant message without usage has no "usage" (live: null); a
// code_cell_dispatch appears only here, as "code-cell-dispatch" marked
// ignorable.
//
// Rewinds and compactions. Records a rewind made dead (strictly between
// the record it returned to and itself) are dropped when they are of the
// conversation's kinds (messages, turn, step, retry, tool, compaction,
// error, question, approval and code-cell records); other kinds in a dead
// range still yield their events. A live compaction (one whose summary no
// rewind killed) shadows its span: messages and tool results in it lose
// their {"op":"append"} surface operation, and the summary's event carries
// {"op":"replace"} over the span. Nothing else carries a surface operation.
//
// Paging. A page holds the `limit` newest message-like events ("user-",
// "system-", "assistant-message", "assistant-attempt", "tool-call",
// "tool-result") and every other event after the oldest of them;
// `has_more` says older events exist. A limit of 0 means everything.
//
// Pure functions of their arguments (the records must outlive the call
// only); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/mux_frames.h"
#include "protocol/session_event.h"

namespace brelm::base {
class Clock;  // base/clock.h
}  // namespace brelm::base
namespace brelm::session_log {
struct LogEntry;  // session_log/entry.h
}  // namespace brelm::session_log

namespace brelm::history {

using protocol::history::SessionEvent;
using protocol::history::SessionEventType;

// A run of a session's records in log order (seqs increasing): the whole
// log, or a slice of it (ranges and spans are then those of the slice).
using Entries = std::span<const session_log::LogEntry>;

// What the header says of a session besides its log: the live session's
// settings, or those recovered from its log.
struct HeaderMetadata {
  std::optional<std::string> cwd;
  std::optional<std::string> parent_session;
  std::optional<std::string> agent_preset;
  std::optional<std::string> client_kind;
  std::optional<uint32_t> delegation_depth;
  bool is_seeded = false;
  std::optional<protocol::SessionOrigin> origin;
  friend bool operator==(const HeaderMetadata&, const HeaderMetadata&) = default;
};

struct EventPage {
  std::vector<SessionEvent> events;  // oldest first
  bool has_more = false;             // older events exist
  friend bool operator==(const EventPage&, const EventPage&) = default;
};

// Every event of the records, in log order.
std::vector<SessionEvent> log_entries_to_session_events(Entries entries);

// The event of one record taken alone (no rewind applies), `shadowed` when
// a compaction's span holds it.
std::optional<SessionEvent> log_entry_to_session_event_with_shadow(
    const session_log::LogEntry& entry, bool shadowed);

// The page of `limit` message-like events cut from `events` (oldest first).
EventPage paginate_session_events(std::vector<SessionEvent> events, uint32_t limit);

// paginate_session_events(log_entries_to_session_events(entries), limit),
// with only the page's events built: the rest of the log is only typed.
// What session pages and snapshots call.
EventPage session_event_page(Entries entries, uint32_t limit);

// Whether paging counts events of this type.
bool is_message_like(SessionEventType type);

// The header of session `id` (no title: the caller sets it). Created at
// the first record's time; a log without records reads `clock` instead.
// Seeded when the metadata says so or a seed_boundary record exists.
protocol::SessionHeader build_session_header(std::string id, Entries entries,
                                             const HeaderMetadata& metadata,
                                             const base::Clock& clock);

}  // namespace brelm::history
