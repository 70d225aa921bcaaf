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
// in the order the records write them. Instants are i64 milliseconds since
// the Unix epoch, written as the text `iso` makes of them
// ("2025-12-15T12:00:00.123Z") only when a record is written; durations
// are signed milliseconds; token figures marked "estimated" are characters
// divided by 4, rounded up. Like the model, the trace holds no text anyone
// wrote.
//
// Borrowed texts: the turns' texts (tool names, entity ids and their
// attributes, labels), argument and result shapes and todo changes are
// views into the behaviour model the trace was projected from, which must
// outlive the trace and stay unchanged meanwhile (a trace that `trace_with`
// made keeps its model alive itself, in `model`). The session header and
// the summary own their texts; so do the few texts the projection makes
// (error codes). Copies of a trace borrow from the same model.
//
// Built once by one thread, then only read (from any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "json/value.h"
#include "protocol/client_identity.h"

namespace brelm::trace {

struct BehaviorModel;  // model.h

// A value borrowed from the model (see above), or none; compared by what
// it points to.
template <class T>
class Borrowed {
 public:
  Borrowed() = default;
  explicit Borrowed(const T* value) : value_(value) {}
  explicit operator bool() const { return value_ != nullptr; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  const T* get() const { return value_; }
  friend bool operator==(const Borrowed& a, const Borrowed& b) {
    return a.value_ == b.value_ || (a.value_ && b.value_ && *a.value_ == *b.value_);
  }

 private:
  const T* value_ = nullptr;
};

using Text = std::string_view;                // borrowed
using OptText = std::optional<std::string_view>;  // borrowed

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
  OptText error_code;
  OptText error_kind;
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
  Text job_status;  // "running", "completed", "failed", ...
  std::optional<int64_t> duration_ms;  // only when it tells more than the call's
  uint64_t session_log_seq = 0;        // of the job's start
  friend bool operator==(const TrackedJob&, const TrackedJob&) = default;
};

struct TraceToolCall {
  Text tool_name;
  Text operation;  // tool_category()
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;
  OptText target_entity_id;
  OptText target_entity_kind;
  std::optional<uint32_t> target_access_count;  // present exactly with the target
  OptText file_extension;
  std::optional<bool> path_is_relative;
  std::optional<uint32_t> path_depth;
  OptText web_domain;
  OptText subagent_mode;
  OptText child_session_id;
  OptText program_name;  // "bash" and "pwsh" only
  // The argument shapes, keys in byte order; none when the call had none.
  Borrowed<json::Object> arguments;
  std::optional<bool> ran_in_background;
  bool succeeded = true;
  std::optional<std::string> error_code;  // present exactly when !succeeded; owned
  bool still_running = false;
  std::optional<TrackedJob> tracked_job;
  uint64_t session_log_seq = 0;
  // The model's summary of the result, when it has a member `shown_result_member`
  // keeps; only those members are written.
  Borrowed<json::Object> result_shape;
  std::optional<uint64_t> replaced_text_tokens;     // estimated
  std::optional<uint64_t> replacement_text_tokens;  // estimated
  std::optional<uint64_t> written_content_tokens;   // estimated
  OptText via;  // "code_cell"
  OptText cell_id;
  uint32_t nested_calls = 0;
  uint32_t nested_omitted = 0;
  friend bool operator==(const TraceToolCall&, const TraceToolCall&) = default;
};

struct TraceInjected {
  int64_t injected_at = 0;
  Text context_kind;
  uint64_t context_tokens = 0;  // estimated
  OptText related_session_id;
  friend bool operator==(const TraceInjected&, const TraceInjected&) = default;
};

struct TraceStep {
  uint64_t step_number = 0;
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;  // absent while it streams
  std::optional<int64_t> time_to_first_token_ms;
  std::optional<TraceTokenUsage> token_usage;  // as the provider reported it
  uint64_t reasoning_text_tokens = 0;          // estimated
  uint64_t response_text_tokens = 0;           // estimated
  uint32_t llm_retry_count = 0;
  uint64_t llm_retry_delay_ms = 0;
  OptText llm_finish_reason;
  std::optional<TraceLlmError> llm_error;
  std::optional<ServerToolUse> provider_server_tools;
  bool still_running = false;
  std::vector<TraceInjected> context_injected_before_step;
  uint32_t tool_call_count = 0;  // saturates
  std::vector<TraceToolCall> tool_calls;  // log order
  friend bool operator==(const TraceStep&, const TraceStep&) = default;
};

struct TraceWait {
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;
  Text wait_kind;  // "question", "approval"
  OptText wait_outcome;
  friend bool operator==(const TraceWait&, const TraceWait&) = default;
};

struct TraceJob {
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;
  Text job_kind;
  OptText program_name;
  OptText job_status;
  Text entity_id;
  bool still_running = false;
  uint64_t session_log_seq = 0;
  friend bool operator==(const TraceJob&, const TraceJob&) = default;
};

struct TraceSpawn {
  int64_t spawned_at = 0;
  Text entity_id;
  Text subagent_mode;
  OptText child_session_id;
  friend bool operator==(const TraceSpawn&, const TraceSpawn&) = default;
};

struct TraceGoal {
  int64_t updated_at = 0;
  Text goal_action;  // "create", "phase"
  Text goal_phase;
  uint64_t goal_revision = 0;
  friend bool operator==(const TraceGoal&, const TraceGoal&) = default;
};

struct TraceTodo {
  int64_t updated_at = 0;
  uint32_t item_count = 0;
  uint32_t pending_count = 0;
  uint32_t in_progress_count = 0;
  uint32_t completed_count = 0;
  Borrowed<std::vector<std::string>> changes;  // none: no change
  friend bool operator==(const TraceTodo&, const TraceTodo&) = default;
};

struct QueuedPrompt {
  int64_t queued_at = 0;
  int64_t waited_ms = 0;  // never negative
  friend bool operator==(const QueuedPrompt&, const QueuedPrompt&) = default;
};

struct PlanToggle {
  int64_t changed_at = 0;
  bool plan_mode_active = false;
  friend bool operator==(const PlanToggle&, const PlanToggle&) = default;
};

struct ToolStat {
  Text tool_name;
  uint32_t call_count = 0;
  uint32_t failed_count = 0;
  int64_t duration_ms = 0;  // the time charged to the tool in the breakdown
  friend bool operator==(const ToolStat&, const ToolStat&) = default;
};

struct ToolErrorCount {
  Text tool_name;
  std::string error_code;
  uint32_t count = 0;
  friend bool operator==(const ToolErrorCount&, const ToolErrorCount&) = default;
};

struct InjectedSummary {
  Text context_kind;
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
  int64_t started_at = 0;
  std::optional<int64_t> ended_at;  // present exactly with duration_ms
  std::optional<int64_t> duration_ms;   // absent while the turn runs
  OptText turn_outcome;  // identifier-like; "unended" when closed
  bool still_running = false;  // exactly when duration_ms is absent
  OptText triggered_by;
  uint64_t input_message_tokens = 0;  // estimated
  OptText llm_model;
  OptText reasoning_effort;
  OptText llm_api;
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
  // The caller holds every record of this turn already (compact.h,
  // HeldTurns): the projection made only what the session summary counts
  // (the turn's own figures, its steps with their usage and calls, its
  // spawns), and no record shows the turn again.
  bool records_held = false;
  friend bool operator==(const TraceTurn&, const TraceTurn&) = default;
};

struct CompactTrace {
  int64_t snapshot_as_of = 0;  // the projection's present
  TraceSession session;
  std::vector<TraceTurn> turns;  // ascending turn number
  TraceSummary summary;
  // What the turns borrow from besides the caller's model, kept alive with
  // the trace; not compared. The model itself when `trace_with` made it;
  // the closed copies of what closed turns left open.
  std::shared_ptr<const BehaviorModel> model;
  std::shared_ptr<const void> settled;
  friend bool operator==(const CompactTrace& a, const CompactTrace& b) {
    return a.snapshot_as_of == b.snapshot_as_of && a.session == b.session &&
           a.turns == b.turns && a.summary == b.summary;
  }
};

}  // namespace brelm::trace
