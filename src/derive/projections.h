// A session's projections: the small summary view clients show beside the
// conversation, computed in one pass over the records.
//
// The result is a JSON object (members in key order) with:
//   "title"            text of the last `session_rename`
//   "modelSelection"   {"model","provider","reasoning_effort" (or null)} of
//                      the last `model_selection`
//   "todo"             [{"content","status"}...] of the last `todo_update`
//                      since the last `turn_start`
//   "goal"             {"blocker_reason" (or null),"id","max_rounds",
//                      "objective","phase","revision","rounds_started"} of
//                      the last `goal_create`/`goal_update`; rounds_started
//                      raised to the highest round of the goal's own
//                      goal-round messages
//   "subagentCatalog"  [{"createdAt","id","label","mode"}...], one per
//                      `subagent_catalog` record
//   "contextPressure"  {"contextWindow","percent","pressureTokens",
//                      "projectedTokens"}, once a `usage` record and a model
//                      selection with a context window were seen
//   "sessionStats"     always: {"decodeMs","decodeTokens","llmMs",
//                      "serverToolMs","steps","toolMs","ttftMs","ttftSteps",
//                      "turns"}
// A key is left out while its records are missing. Every record counts,
// also one a rewind made dead. Durations are milliseconds between record
// times (record_time_ms()), clamped at 0 so that a clock step back never
// subtracts time.
//
// Pure functions of the records (which must outlive the call only); any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "derive/ranges.h"
#include "json/value.h"
#include "protocol/session.h"
#include "protocol/settings.h"

namespace brelm::derive {

// A record's time in whole milliseconds since the Unix epoch: `ts_ms` when
// the record has it (records made by this build always do), else `at`.
int64_t record_time_ms(const session_log::LogEntry& entry);

json::Object derive_projections(Records records);

// The todo list that stands: the items of the newest `todo_update` when no
// `turn_start` follows it (a list written before the latest turn began is
// stale); none otherwise. Rewinds do not matter.
std::optional<std::vector<session_log::TodoEntry>> last_standing_todo(Records records);

// The session's goal: the newest `goal_create`/`goal_update`, its
// rounds_started raised to the highest round of its own goal-round
// messages (those whose goal_id is its id as hyphenated text); none
// without a goal record.
std::optional<session_log::GoalEntry> current_goal(Records records);

// The selection of the last `model_selection` record (rewinds do not
// matter), or none.
std::optional<protocol::ModelSelection> last_model_selection(Records records);

// The prompts a log still owes its session: queue_push records whose id no
// message carries as rpc_id, with queue_edit and queue_remove applied, in
// push order (session ids left empty). Those queued before a turn the user
// interrupted (not one a dying process cut) are marked `waiting`: they
// wait for the user instead of starting a turn.
std::vector<protocol::SessionQueuedItem> owed_prompts(Records records);

}  // namespace brelm::derive
