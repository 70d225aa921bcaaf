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
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/session_event.h"

namespace brelm::protocol::event {
struct Event;  // protocol/session.h
}  // namespace brelm::protocol::event

namespace brelm::history {

// `seq` counts the notifications of the whole process (not the log's
// sequence numbers); `time_ms` is the moment of mapping, in milliseconds
// since the Unix epoch. None for a compaction summary.
std::optional<protocol::history::SessionEvent> event_to_sdk_notification(
    const protocol::event::Event& event, uint64_t seq, int64_t time_ms);

}  // namespace brelm::history
