// The record an SDK host receives for each live event of its sessions: the
// `event` of a "session.event" notification, whose params are
// {"event": <this record>, "session_id": <the session>} (a
// protocol::SessionEventRecord with its session id, written as a value).
//
// The record is the live session event (protocol/event_data.h) with the
// caller's sequence number and time, except for its surface operation:
// every user, system and assistant message event and every tool result
// carries {"op":"append"} (so stream deltas, usage, server tools, questions
// and approvals do too), nothing else carries one, and no record replaces.
// A compaction summary is not sent: a host rereads the history instead.
// A host that fell behind is given the log's records of what it missed
// in the same form (log_entry_to_sdk_notification).
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/session_event.h"

namespace brelm::protocol::event {
struct Event;  // protocol/session.h
}  // namespace brelm::protocol::event
namespace brelm::session_log {
struct LogEntry;  // session_log/entry.h
}  // namespace brelm::session_log

namespace brelm::history {

// `seq` counts the notifications of the whole process (not the log's
// sequence numbers); `time_ms` is the moment of mapping, in milliseconds
// since the Unix epoch. None for a compaction summary.
std::optional<protocol::history::SessionEvent> event_to_sdk_notification(
    const protocol::event::Event& event, uint64_t seq, int64_t time_ms);

// The record a host is given for a stored log record, read back as
// history reads it (projection.h: its `seq` and `time` are the record's;
// no rewind or compaction of other records applies), with the surface
// operation of the live record above. None for a record history does not
// show, and for a compaction summary (not sent live either).
std::optional<protocol::history::SessionEvent> log_entry_to_sdk_notification(
    const session_log::LogEntry& entry);

// Whether the log keeps a record of what `event` reports, which
// log_entry_to_sdk_notification reads back: messages, turn and step
// boundaries, first tokens, tool calls and results, questions, approvals
// and their settlements, compactions, rewinds, failed steps, retries and
// model selections. Deltas, usage, titles, queues and the like are live
// only. (A question or approval withdrawn unanswered is settled live only,
// though its kind is counted here.)
bool logged_event(const protocol::event::Event& event);

}  // namespace brelm::history
