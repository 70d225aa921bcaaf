// Looking into one session's log without the session machinery: the log
// visitors of the RPC handlers and what they share with the cold
// summaries. Each is a pure function of the records (oldest first, as
// SessionLogStore::read_entries lends them); callers run them under the
// log's read lock, so they never wait and never touch the log.
//
//   bool seen = agent::read_log(*log, [&](derive::Records r) { return request_seen(r, id); });
//
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor/registry.h"
#include "derive/jobs.h"
#include "derive/ranges.h"
#include "tools/agent_services.h"

namespace brelm::session_log {
struct GoalEntry;
}

namespace brelm::server {

// What a session summary reads of a live log in one pass.
struct SummaryPieces {
  int64_t updated_at = 0;  // the last record's time; the fallback for an empty log
  bool blank = true;       // no `message` or `queue_push` outside rewound ranges
  std::optional<std::string> last_turn_end;  // the newest live `turn_end`'s reason
  std::vector<derive::JobRecord> jobs;       // derive_jobs, rewinds not applied
  // The first prompt the user typed (no injected message), as titles are
  // normalised (one line, at most 200 bytes), and the turns started;
  // rewound records count for neither. What a session picker tells
  // sessions apart by.
  std::optional<std::string> first_prompt;
  uint64_t turns = 0;
};
SummaryPieces summary_pieces(derive::Records records, int64_t fallback_ms);

// A `message` record carries `rpc_id` == `request_id` (exact bytes).
bool request_seen(derive::Records records, std::string_view request_id);

// The goal record as the goal store holds it: the seven fields, unchanged.
tools::Goal goal_entry_to_goal(const session_log::GoalEntry& entry);

// What a cold start restores: the goal (rounds raised to its newest
// goal-round message) and the todo list that still stands.
struct GoalAndTodos {
  std::optional<tools::Goal> goal;
  std::optional<std::vector<tools::TodoItem>> todos;
};
GoalAndTodos goal_and_todos(derive::Records records);
std::optional<std::vector<tools::TodoItem>> standing_todos(derive::Records records);

// The metadata the newest `session_init` implies: its cwd, preset, client
// kind, parent (as parent_session), depth, continuable and origin; absent
// policies become `approval` and `sandbox` (ask and workspace-write unless
// given); is_seeded and plan_mode false. Without one: those defaults.
// Rewinds do not matter.
actor::SessionMetadata recover_metadata_from_entries(
    derive::Records records, protocol::ApprovalPolicy approval = protocol::ApprovalPolicy::kAsk,
    protocol::SandboxMode sandbox = protocol::SandboxMode::kWorkspaceWrite);

}  // namespace brelm::server
