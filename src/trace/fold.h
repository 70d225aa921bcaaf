// The fold of a session log into its behaviour model.
//
// One pass over the session's records in log order: turns with their
// triggers, token sums and outcomes; model steps with timings, retries,
// finish reasons and usage; tool calls as shapes on numbered entities, with
// their results, code-cell calls, background jobs and subagents; waits for
// the user, todo and goal changes, plan mode, injected context and the
// session's settings. What a turn leaves open is closed when it ends; what
// is open at the end of the log stays open (the projection decides).
//
// The fold is a pure function: no clock, no file, no setting; two folds of
// the same records give equal models. It never fails: a record that refers
// to something unknown (a step never started, a result without its call, a
// job never started) is absorbed. Each record costs amortised constant time
// apart from the texts it keeps, so the whole log may be folded again
// whenever a consumer needs the model. Records are borrowed for the call
// only; the model owns everything in it.
#pragma once

#include <optional>
#include <span>

#include "base/uuid.h"
#include "trace/model.h"
#include "trace/record.h"

namespace brelm::session_log {
struct LogEntry;  // session_log/entry.h
}

namespace brelm::trace {

// The model of `records`, in the order given. `session_id` is copied into
// the model's session and otherwise unused.
BehaviorModel fold(std::span<const FoldRecord> records, std::optional<base::Uuid> session_id);

// The same over the log's own records, reduced on the way.
BehaviorModel fold(std::span<const session_log::LogEntry> entries,
                   std::optional<base::Uuid> session_id);

}  // namespace brelm::trace
