// The fold's working state and the helpers its handlers share.
//
// Texts in the indexes are views into the records being folded, which the
// caller keeps alive for the whole fold. Positions index the model's event
// and entity lists; both only grow, so a position stays valid.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "trace/model.h"
#include "trace/record.h"

namespace brelm::trace::fold_internal {

template <class K, class V>
using HashMap = boost::unordered_flat_map<K, V>;

struct UuidHash {
  size_t operator()(const base::Uuid& id) const noexcept { return std::hash<base::Uuid>()(id); }
};

// What a turn tells so far; becomes its BehaviorTurn.
struct TurnTally {
  BehaviorTurn turn;
  bool trigger_decided = false;
};

struct OpenCall {
  size_t event = 0;
  std::optional<size_t> entity;
};

struct OpenWait {
  size_t event = 0;
  std::optional<std::string_view> related;  // an approval's tool name
};

struct QueuedPrompt {
  int64_t queued_at = 0;
  std::optional<uint64_t> turn;  // the turn open when it was queued
};

// Wait keys: 'q' for a question id, 'a' for an approval id.
using WaitKey = std::pair<char, std::string_view>;

struct FoldState {
  BehaviorModel model;

  std::map<uint64_t, TurnTally> turns;
  // The tally found last: most records name the turn the record before named.
  TurnTally* last_tally = nullptr;
  uint64_t current_turn = 0;
  bool turn_open = false;
  std::optional<std::string> current_llm_model;
  std::optional<std::string> current_reasoning_effort;
  std::optional<std::string> current_llm_api;
  std::optional<std::string> root_session_id;

  // Entities by (kind, key), and the number of each kind so far.
  HashMap<std::pair<EntKind, std::string_view>, size_t> entity_index;
  std::array<uint32_t, kEntKindCount> kind_counters{};

  // Model steps by (turn, step), and the steps each turn started.
  HashMap<std::pair<uint64_t, uint64_t>, size_t> open_steps;
  HashMap<uint64_t, std::vector<uint64_t>> steps_of_turn;
  // The events each turn opened (tool uses, steps, waits): what its end closes.
  HashMap<uint64_t, std::vector<size_t>> opened_in_turn;

  HashMap<std::string_view, OpenCall> open_tool_calls;
  HashMap<std::string_view, size_t> exec_calls;
  std::deque<std::pair<std::string_view, size_t>> pending_spawn_calls;
  std::optional<size_t> pending_spawn_entity;
  HashMap<std::string_view, uint32_t> cell_dispatch_counts;
  HashMap<size_t, size_t> call_jobs;  // tool use -> the job it started
  HashMap<std::string_view, size_t> jobs_by_id;
  HashMap<std::string_view, size_t> job_entities;
  HashMap<std::string_view, size_t> subagent_entities;

  HashMap<std::string_view, QueuedPrompt> queued_prompts;
  HashMap<WaitKey, OpenWait> open_waits;

  // Todo ids by (content, occurrence in its list); the statuses of the
  // last list by id number, ascending.
  HashMap<std::pair<std::string_view, uint32_t>, uint32_t> todo_ids;
  std::vector<std::pair<uint32_t, TodoStatus>> todo_statuses;
  uint32_t todo_id_counter = 0;
  boost::unordered_flat_map<base::Uuid, GoalPhase, UuidHash> goal_phases;
};

// The tally of `turn`, made when it has none.
TurnTally& turn_tally(FoldState& s, uint64_t turn);

// Appends `event`; returns its position.
size_t push_event(FoldState& s, BehaviorEvent event);

// Appends an event that stays open until a record or its turn's end
// closes it.
size_t push_open_event(FoldState& s, uint64_t turn, BehaviorEvent event);

// The entity of (kind, key), made with `attrs` and `first_seen_at` on its
// first sighting; returns its position.
size_t intern_entity(FoldState& s, EntKind kind, std::string_view key, int64_t first_seen_at,
                     EntityAttrs attrs);

// Ends the model steps of `turn` (one of them, or all) that have no
// duration yet, at `instant`.
void close_open_steps(FoldState& s, uint64_t turn, std::optional<uint64_t> step, int64_t instant);

// Settles the open wait of `key` with `outcome`; nothing when it is not open.
void settle_wait(FoldState& s, WaitKey key, std::optional<std::string_view> outcome,
                 int64_t instant);

int64_t saturated(uint64_t value);  // as i64, at most its largest value
uint64_t add_sat(uint64_t a, uint64_t b);
uint32_t inc_sat(uint32_t a);

// The handlers of the tool kinds (fold_tools.cc).
void fold_tool_call(FoldState& s, const reduced::ToolCall& c, uint64_t seq, int64_t now);
void fold_tool_result(FoldState& s, const reduced::ToolResult& r, int64_t now);
void fold_code_cell(FoldState& s, const reduced::CodeCell& c, uint64_t seq, int64_t now);
void fold_job_started(FoldState& s, const reduced::JobStarted& j, uint64_t seq, int64_t now);
void fold_job_finished(FoldState& s, const reduced::JobFinished& j, int64_t now);
void fold_subagent_catalog(FoldState& s, const reduced::SubagentCatalog& c, int64_t now);

}  // namespace brelm::trace::fold_internal
