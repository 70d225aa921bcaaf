// The behaviour model: what one session did, without what anyone wrote.
//
// `fold` (fold.h) builds it from a session log in one pass: the session's
// settings, the entities its tools touched (files, searches, hosts, the
// shell, subagents: numbered ids such as "f01" or "sh01", never the path,
// pattern or host that keyed them), one summary per turn and the events of
// the session in log order. It holds ids, counts, instants, character counts
// and labels from fixed vocabularies; no message text, path, URL, command or
// argument text. The compact projection reads it.
//
// Conventions: an instant is an i64 count of milliseconds since the Unix
// epoch, always taken from a log record, never from a clock; a duration is
// the difference of two instants (it may be negative where the log's
// instants run backwards); "chars" counts Unicode scalar values. Turn and
// step numbers are the log's own; step 0 stands for the turn outside any
// model step.
//
// A model is a plain value that owns everything in it; built by one thread,
// afterwards read from any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "json/value.h"

namespace brelm::trace {

// Session-level facts; every field starts absent, zero or false.
struct BehaviorSession {
  std::optional<uint64_t> session_title_chars;
  std::optional<std::string> llm_model_last_used;
  std::optional<std::string> llm_provider;
  std::optional<std::string> sandbox_mode;     // "read-only", "workspace-write", ...
  std::optional<std::string> approval_policy;  // "ask", "never"
  std::optional<std::string> parent_session_id;  // canonical UUID text
  std::optional<std::string> session_origin;   // "fresh", "fork", "subagent"
  std::optional<std::string> client_kind;
  std::optional<std::string> agent_preset;
  std::optional<std::string> llm_api;  // "openai_completions", ...
  std::optional<std::string> root_session_id;  // canonical UUID text
  uint32_t agent_depth = 0;
  std::optional<base::Uuid> session_id;  // as the caller of the fold gave it
  bool plan_mode_active = false;
  bool continuable = false;
  bool initialized = false;
  friend bool operator==(const BehaviorSession&, const BehaviorSession&) = default;
};

// The kinds of entity, in this order; their labels and id prefixes are
// "file" "f", "search" "s", "web" "w", "shell" (the one id "sh01"),
// "subagent" "a".
enum class EntKind : uint8_t { kFile, kSearch, kWeb, kShell, kSubagent };
inline constexpr size_t kEntKindCount = 5;

std::string_view ent_kind_label(EntKind kind);

// The attributes an entity gets when it is first seen; later sightings do
// not change them.
struct EntityAttrs {
  std::optional<std::string> file_extension;  // file: extension class
  std::optional<std::string> web_domain;      // web: host label
  std::optional<std::string> child_session_id;  // subagent: canonical UUID text
  std::optional<std::string> subagent_mode;   // subagent: as catalogued, or "bg"
  std::optional<uint32_t> path_depth;         // file
  std::optional<bool> path_is_relative;       // file
  friend bool operator==(const EntityAttrs&, const EntityAttrs&) = default;
};

struct BehaviorEntity {
  std::string entity_id;  // "f01", "s02", "sh01", "a01", ...
  std::string kind_label;
  EntityAttrs attrs;
  int64_t first_seen_at = 0;
  friend bool operator==(const BehaviorEntity&, const BehaviorEntity&) = default;
};

struct BehaviorTurn {
  uint64_t turn_number = 0;
  std::optional<int64_t> started_at;   // absent: the log has no turn_start for it
  std::optional<int64_t> duration_ms;  // set by its turn_end (0 without a start)
  std::optional<std::string> turn_outcome;  // the end's reason, when identifier-like
  std::optional<std::string> triggered_by;  // "user", "queued_prompt", "goal_continuation", ...
  std::optional<std::string> llm_model;         // current when the turn started
  std::optional<std::string> reasoning_effort;  // idem
  std::optional<std::string> llm_api;           // idem
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cached_input_tokens = 0;
  uint64_t input_message_chars = 0;  // of the turn's user messages without a source
  uint32_t llm_step_count = 0;
  friend bool operator==(const BehaviorTurn&, const BehaviorTurn&) = default;
};

// ---- events; each belongs to a turn by number (which need not have a
// BehaviorTurn) -------------------------------------------------------------------

// A queued prompt began this turn.
struct Dequeued {
  uint64_t turn = 0;
  int64_t queued_at = 0;
  uint64_t waited_ms = 0;
  friend bool operator==(const Dequeued&, const Dequeued&) = default;
};

struct TurnEnd {
  uint64_t turn = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> duration_ms;
  std::optional<std::string> turn_outcome;
  friend bool operator==(const TurnEnd&, const TurnEnd&) = default;
};

struct PlanModeChange {
  uint64_t turn = 0;
  int64_t changed_at = 0;
  bool plan_mode_active = false;
  friend bool operator==(const PlanModeChange&, const PlanModeChange&) = default;
};

// One model request, open from its start until its stream ends, the step
// ends or its turn closes it.
struct LlmStep {
  uint64_t turn = 0;
  uint64_t step = 0;
  int64_t started_at = 0;
  std::optional<int64_t> time_to_first_token_ms;
  std::optional<int64_t> duration_ms;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> reasoning_tokens;
  std::optional<std::string> finish_reason;  // identifier-like only
  uint64_t response_text_chars = 0;
  uint64_t reasoning_text_chars = 0;
  uint64_t web_search_count = 0;
  uint64_t web_fetch_count = 0;
  uint64_t server_tool_stall_ms = 0;
  uint64_t retry_delay_ms = 0;
  uint32_t retry_count = 0;
  bool still_running = true;
  friend bool operator==(const LlmStep&, const LlmStep&) = default;
};

struct StepError {
  uint64_t turn = 0;
  uint64_t step = 0;
  int64_t at = 0;
  std::string error_code;
  std::optional<std::string> error_kind;  // "auth", "network", ..., else "unknown"
  uint64_t message_chars = 0;
  std::optional<uint16_t> http_status;
  friend bool operator==(const StepError&, const StepError&) = default;
};

// One tool call: made by the model (open until its result or its turn's
// end), or from a code cell (`via` "code_cell", complete when made).
struct ToolUse {
  uint64_t turn = 0;
  uint64_t step = 0;
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;
  std::string tool_name;
  std::optional<std::string> target_entity_id;
  std::optional<std::string> program_label;  // shell calls
  std::optional<std::string> error_code;
  std::optional<std::string> via;
  std::optional<std::string> cell_id;
  json::Value arguments;  // always an object: named booleans and numbers, counts
  std::optional<json::Value> result_shape;
  std::optional<uint64_t> replaced_chars;
  std::optional<uint64_t> replacement_chars;
  std::optional<uint64_t> written_chars;
  uint64_t session_log_seq = 0;
  uint32_t nested_calls = 0;
  uint32_t nested_omitted = 0;
  bool failed = false;
  bool still_running = true;
  bool waits_on_subagent = false;
  std::optional<bool> ran_in_background;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};

struct BackgroundJob {
  uint64_t turn = 0;
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;
  std::optional<uint64_t> spawning_call_seq;
  std::string job_kind;
  std::string entity_id;
  std::optional<std::string> program_label;
  std::optional<std::string> job_status;  // "completed", "failed", ...
  uint64_t session_log_seq = 0;
  bool still_running = true;
  friend bool operator==(const BackgroundJob&, const BackgroundJob&) = default;
};

// A message the system put into the conversation (instructions, context,
// notices, settled subagents, ...).
struct ContextInjection {
  uint64_t turn = 0;
  uint64_t step = 0;
  int64_t injected_at = 0;
  std::string context_kind;  // the message source's kind id
  std::optional<std::string> related_session_id;
  uint64_t chars = 0;
  friend bool operator==(const ContextInjection&, const ContextInjection&) = default;
};

struct SubagentSpawn {
  uint64_t turn = 0;
  int64_t spawned_at = 0;
  std::string entity_id;
  std::string subagent_mode;
  std::optional<std::string> child_session_id;
  friend bool operator==(const SubagentSpawn&, const SubagentSpawn&) = default;
};

// The agent waiting for the user: a question or an approval.
struct Wait {
  uint64_t turn = 0;
  int64_t started_at = 0;
  std::optional<int64_t> duration_ms;
  std::string wait_kind;  // "question", "approval"
  std::optional<std::string> wait_outcome;  // "deny", "allow", "expired", "answered", "dismissed"
  bool open = true;
  friend bool operator==(const Wait&, const Wait&) = default;
};

struct TodoChange {
  uint64_t turn = 0;
  int64_t updated_at = 0;
  std::vector<std::string> changes;  // "+t3:pending", "-t2", "t1:pending>completed"
  uint32_t item_count = 0;
  uint32_t pending_count = 0;
  uint32_t in_progress_count = 0;
  uint32_t completed_count = 0;
  friend bool operator==(const TodoChange&, const TodoChange&) = default;
};

struct GoalChange {
  uint64_t turn = 0;
  int64_t updated_at = 0;
  std::string goal_action;  // "create", "phase"
  std::string goal_phase;   // "active", "paused", "blocked", "completed", "other"
  uint64_t goal_revision = 0;
  friend bool operator==(const GoalChange&, const GoalChange&) = default;
};

// Copy, move, destruction and comparison are defined in model.cc.
class BehaviorEvent
    : public std::variant<Dequeued, TurnEnd, PlanModeChange, LlmStep, StepError, ToolUse,
                          BackgroundJob, ContextInjection, SubagentSpawn, Wait, TodoChange,
                          GoalChange> {
 public:
  using variant::variant;
  using variant::operator=;
  BehaviorEvent() noexcept;
  BehaviorEvent(const BehaviorEvent&);
  BehaviorEvent(BehaviorEvent&&) noexcept;
  BehaviorEvent& operator=(const BehaviorEvent&);
  BehaviorEvent& operator=(BehaviorEvent&&) noexcept;
  ~BehaviorEvent();
  friend bool operator==(const BehaviorEvent&, const BehaviorEvent&);
};

// The turn number every event carries.
uint64_t event_turn(const BehaviorEvent& event);

struct BehaviorModel {
  BehaviorSession session;
  std::vector<BehaviorEntity> entities;  // in order of first appearance
  std::vector<BehaviorTurn> turns;       // ascending turn number, unique
  std::vector<BehaviorEvent> events;     // log order
  // The turn whose start the log holds last: every other started turn that
  // has no end was left behind by it, whatever their instants say.
  std::optional<uint64_t> last_started_turn;
  friend bool operator==(const BehaviorModel&, const BehaviorModel&) = default;
};

// Closes what `turn` left open at `instant`: its running tool uses fail as
// "interrupted", its running model steps stop and its open waits expire,
// each with the duration max(instant - start, 0). Closed items stay as they
// are; other turns are not touched.
void settle_open_items(std::vector<BehaviorEvent>& events, uint64_t turn, int64_t instant);

// The settling of one event, as settle_open_items does it to each of its
// turn's events.
void settle_open_item(BehaviorEvent& event, int64_t instant);

// a - b, saturated at the bounds of i64 (instants in a log may be anything).
int64_t instant_diff(int64_t a, int64_t b);

}  // namespace brelm::trace
