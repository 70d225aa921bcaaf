// The compact trace as one JSON value: what a client reads of a live
// session's behaviour (session/behavior-trace).
//
// The value holds the members the behaviour records hold (behavior_records.h),
// under the same omission rules, and is built from those records' own
// writers: a turn is the body of its "turn_ended" record, the summary the
// body of the "session_summary" record. Only the containers differ: the
// value's objects list their members in ascending key order (json::Value),
// where the records keep declared order.
//
//   {"snapshot_as_of": iso text,
//    "session": the "session_opened" body with "session_id" (when the trace
//               has one), "root_session_id", "initialized" (only true) and
//               the full "device",
//    "turns":   one object per turn, in turn order (left out when none),
//    "summary": the summary}
//
// Pure; null when a writer's text does not read back (it always does).
#pragma once

#include "json/value.h"
#include "trace/compact_types.h"

namespace brelm::trace {

json::Value trace_reply_value(const CompactTrace& trace);

}  // namespace brelm::trace
