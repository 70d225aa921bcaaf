// The compact trace: what `project_with` (compact.h) makes of a behaviour
// model. One record per started turn, holding its model steps with their
// tool calls and beside them the turn's waits, background jobs, subagent
// spawns, todo and goal changes, queued prompts, plan-mode toggles, injected
// context and the split of its wall time by state; above the turns, the
// session's header (with the client's identity) and a summary over all
// turns.
//
// Field names are the names the behaviour records (behavior_records.h) and
// the server's behaviour-trace reply write, and each type lists its fields
// in the order the records write them. Instants are carried as the text
// `iso` makes of them ("2025-12-15T12:00:00.123Z"); durations are signed
// milliseconds; token figures marked "estimated" are characters divided by
// 4, rounded up. Like the model, the trace holds no text anyone wrote.
//
// Plain values that own everything in them; built once by one thread, then
// only read (from any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "json/value.h"
#include "protocol/client_identity.h"

namespace brelm::trace {

struct TraceTokenUsage {
  uint64_t input_tokens_total = 0;  // cache reads included
  uint64_t input_tokens_cached = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> reasoning_tokens;  // absent when nothing reported them
  friend bool operator==(const TraceTokenUsage&, const TraceTokenUsage&) = default;
};

// Distinct entities the session's tool calls targeted or its spawns started.
struct EntityCounts {
  uint32_t file = 0;
  uint32_t search = 0;
  uint32_t web = 0;
  uint32_t shell = 0;
  uint32_t subagent = 0;
  friend bool operator==(const EntityCounts&, const EntityCounts&) = default;
};

struct TraceSession {
  std::optional<base::Uuid> session_id;  // as the caller of the fold gave it
  // The model's root session id, else the session id, else empty.
  std::string root_session_id;
  std::optional<std::string> parent_session_id;
  std::string session_origin;  // "fresh" when the log names none
  uint32_t agent_depth = 0;
  bool continuable = false;
  bool initialized = false;  // the log holds a session_init record
  std::optional<std::string> client_kind;
  std::optional<std::string> llm_provider;
  std::optional<std::string> llm_api;
  std::optional<std::string> sandbox_mode;
  std::optional<std::string> approval_policy;
  std::optional<std::string> agent_preset;
  protocol::ClientIdentity identity;  // written as `device`
  friend bool operator==(const TraceSession&, const TraceSession&) = default;
};

struct TraceSummary {
  std::optional<std::string> llm_model_last_used;
  std::optional<uint64_t> session_title_tokens;  // estimated
  bool plan_mode_active = false;
  uint32_t turn_count = 0;  // saturates
  uint32_t llm_step_count = 0;
  int64_t total_turn_duration_ms = 0;
  TraceTokenUsage token_usage;
  uint32_t tool_call_count = 0;
  uint32_t failed_tool_call_count = 0;
  EntityCounts entity_counts;
  std::vector<std::string> child_session_ids;  // first appearance, each once
  std::optional<std::string> last_turn_outcome;
  friend bool operator==(const TraceSummary&, const TraceSummary&) = default;
};

struct TraceLlmError {
  std::optional<std::string> error_code;
  std::optional<std::string> error_kind;
  std::optional<uint16_t> http_status;
  uint64_t message_tokens = 0;  // estimated
  friend bool operator==(const TraceLlmError&, const TraceLlmError&) = default;
};

// The provider's own server-side tools in one step.
struct ServerToolUse {
  uint64_t web_search_count = 0;
  uint64_t web_fetch_count = 0;
  uint64_t stall_ms = 0;
  friend bool operator==(const ServerToolUse&, const ServerToolUse&) = default;
};

// The background job a tool call started.
struct TrackedJob {
  std::string job_status;  // "running", "completed", "failed", ...
  std::optional<int64_t> duration_ms;  // only when it tells more than the call's
  uint64_t session_log_seq = 0;        // of the job's start
  friend bool operator==(const TrackedJob&, const TrackedJob&) = default;
};

struct TraceToolCall {
  std::string tool_name;
  std::string operation;  // tool_category()
  std::string started_at;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> target_entity_id;
  std::optional<std::string> target_entity_kind;
  std::optional<uint32_t> target_access_count;  // present exactly with the target
  std::optional<std::string> file_extension;
  std::optional<bool> path_is_relative;
  std::optional<uint32_t> path_depth;
  std::optional<std::string> web_domain;
  std::optional<std::string> subagent_mode;
  std::optional<std::string> child_session_id;
  std::optional<std::string> program_name;  // "bash" and "pwsh" only
  json::Object arguments;                   // the argument shapes, keys in byte order
  std::optional<bool> ran_in_background;
  bool succeeded = true;
  std::optional<std::string> error_code;  // present exactly when !succeeded
  bool still_running = false;
  std::optional<TrackedJob> tracked_job;
  uint64_t session_log_seq = 0;
  std::optional<json::Value> result_shape;  // an object with a member, when present
  std::optional<uint64_t> replaced_text_tokens;     // estimated
  std::optional<uint64_t> replacement_text_tokens;  // estimated
  std::optional<uint64_t> written_content_tokens;   // estimated
  std::optional<std::string> via;  // "code_cell"
  std::optional<std::string> cell_id;
  uint32_t nested_calls = 0;
  uint32_t nested_omitted = 0;
  friend bool operator==(const TraceToolCall&, const TraceToolCall&) = default;
};

struct TraceInjected {
  std::string injected_at;
  std::string context_kind;
  uint64_t context_tokens = 0;  // estimated
  std::optional<std::string> related_session_id;
  friend bool operator==(const TraceInjected&, const TraceInjected&) = default;
};

struct TraceStep {
  uint64_t step_number = 0;
  std::string started_at;
  std::optional<int64_t> duration_ms;  // absent while it streams
  std::optional<int64_t> time_to_first_token_ms;
  std::optional<TraceTokenUsage> token_usage;  // as the provider reported it
  uint64_t reasoning_text_tokens = 0;          // estimated
  uint64_t response_text_tokens = 0;           // estimated
  uint32_t llm_retry_count = 0;
  uint64_t llm_retry_delay_ms = 0;
  std::optional<std::string> llm_finish_reason;
  std::optional<TraceLlmError> llm_error;
  std::optional<ServerToolUse> provider_server_tools;
  bool still_running = false;
  std::vector<TraceInjected> context_injected_before_step;
  uint32_t tool_call_count = 0;  // saturates
  std::vector<TraceToolCall> tool_calls;  // log order
  friend bool operator==(const TraceStep&, const TraceStep&) = default;
};

struct TraceWait {
  std::string started_at;
  std::optional<int64_t> duration_ms;
  std::string wait_kind;  // "question", "approval"
  std::optional<std::string> wait_outcome;
  friend bool operator==(const TraceWait&, const TraceWait&) = default;
};

struct TraceJob {
  std::string started_at;
  std::optional<int64_t> duration_ms;
  std::string job_kind;
  std::optional<std::string> program_name;
  std::optional<std::string> job_status;
  std::string entity_id;
  bool still_running = false;
  uint64_t session_log_seq = 0;
  friend bool operator==(const TraceJob&, const TraceJob&) = default;
};

struct TraceSpawn {
  std::string spawned_at;
  std::string entity_id;
  std::string subagent_mode;
  std::optional<std::string> child_session_id;
  friend bool operator==(const TraceSpawn&, const TraceSpawn&) = default;
};

struct TraceGoal {
  std::string updated_at;
  std::string goal_action;  // "create", "phase"
  std::string goal_phase;
  uint64_t goal_revision = 0;
  friend bool operator==(const TraceGoal&, const TraceGoal&) = default;
};

struct TraceTodo {
  std::string updated_at;
  uint32_t item_count = 0;
  uint32_t pending_count = 0;
  uint32_t in_progress_count = 0;
  uint32_t completed_count = 0;
  std::vector<std::string> changes;
  friend bool operator==(const TraceTodo&, const TraceTodo&) = default;
};

struct QueuedPrompt {
  std::string queued_at;
  int64_t waited_ms = 0;  // never negative
  friend bool operator==(const QueuedPrompt&, const QueuedPrompt&) = default;
};

struct PlanToggle {
  std::string changed_at;
  bool plan_mode_active = false;
  friend bool operator==(const PlanToggle&, const PlanToggle&) = default;
};

struct ToolStat {
  std::string tool_name;
  uint32_t call_count = 0;
  uint32_t failed_count = 0;
  int64_t duration_ms = 0;  // the time charged to the tool in the breakdown
  friend bool operator==(const ToolStat&, const ToolStat&) = default;
};

struct ToolErrorCount {
  std::string tool_name;
  std::string error_code;
  uint32_t count = 0;
  friend bool operator==(const ToolErrorCount&, const ToolErrorCount&) = default;
};

struct InjectedSummary {
  std::string context_kind;
  uint32_t count = 0;
  uint64_t total_context_tokens = 0;
  friend bool operator==(const InjectedSummary&, const InjectedSummary&) = default;
};

// A turn's wall time by state; the eight add up to the turn's window.
struct TimeBreakdown {
  int64_t waiting_for_user = 0;
  int64_t running_tools = 0;
  int64_t waiting_for_subagents = 0;
  int64_t waiting_for_llm_first_token = 0;
  int64_t llm_streaming = 0;
  int64_t provider_server_tools = 0;
  int64_t waiting_for_background_jobs = 0;
  int64_t idle_unaccounted = 0;
  friend bool operator==(const TimeBreakdown&, const TimeBreakdown&) = default;
};

struct TraceTurn {
  uint64_t turn_number = 0;
  std::string started_at;
  std::optional<std::string> ended_at;  // present exactly with duration_ms
  std::optional<int64_t> duration_ms;   // absent while the turn runs
  std::optional<std::string> turn_outcome;  // identifier-like; "unended" when closed
  bool still_running = false;               // exactly when duration_ms is absent
  std::optional<std::string> triggered_by;
  uint64_t input_message_tokens = 0;  // estimated
  std::optional<std::string> llm_model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> llm_api;
  uint32_t llm_step_count = 0;
  TraceTokenUsage token_usage;
  TimeBreakdown time_breakdown_ms;
  std::vector<ToolStat> tool_stats;          // by tool name
  std::vector<ToolErrorCount> tool_errors;   // by tool name, then error code
  // The event lists keep log order.
  std::vector<QueuedPrompt> queued_prompts;
  std::vector<InjectedSummary> injected_context_summary;  // by context kind
  std::vector<TraceJob> unbound_background_jobs;
  std::vector<TraceWait> user_waits;
  std::vector<TraceSpawn> subagent_spawns;
  std::vector<TraceTodo> todo_updates;
  std::vector<TraceGoal> goal_updates;
  std::vector<PlanToggle> plan_mode_changes;
  std::vector<TraceStep> llm_steps;  // ascending step number
  friend bool operator==(const TraceTurn&, const TraceTurn&) = default;
};

struct CompactTrace {
  std::string snapshot_as_of;  // the projection's present
  TraceSession session;
  std::vector<TraceTurn> turns;  // ascending turn number
  TraceSummary summary;
  friend bool operator==(const CompactTrace&, const CompactTrace&) = default;
};

}  // namespace brelm::trace
