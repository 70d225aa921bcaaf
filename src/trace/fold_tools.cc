// The fold's handlers of the tool records: tool calls and the entities they
// target, their results, calls made from code cells, background jobs and
// subagents.
#include <string>

#include "trace/internal/fold_state.h"

namespace brelm::trace::fold_internal {

namespace {

// What resolve_target finds out about a call. The entity is a position in the model's entity list
// and stays empty when the call names nothing the fold can place, such as a job id that no start
// record has registered.
struct Target {
  std::optional<size_t> entity;
  bool waits_on_subagent = false;
};

// The entity a call targets: interned by its key, or the entity of the job
// or subagent it names. A call that spawns a subagent has none yet: the
// subagent's catalogue record binds it.
Target resolve_target(FoldState& s, uint64_t turn, const ToolArgs& args, int64_t start) {
  Target out;
  // fold_subagent_catalog later fills the gap left here, both in the recorded event and in the
  // open call.
  if (args.spawns_subagent) return out;
  if (args.target_kind) {
    EntityAttrs attrs;
    if (*args.target_kind == EntKind::kFile) {
      if (args.file_extension) attrs.file_extension = std::string(*args.file_extension);
      if (args.path) {
        attrs.path_depth = args.path->depth;
        attrs.path_is_relative = args.path->relative;
      }
    }
    if (args.web_domain) attrs.web_domain = std::string(*args.web_domain);
    out.entity = intern_entity(s, *args.target_kind, args.target_key, start, std::move(attrs));
  } else if (args.lookup_id) {
    const auto& table =
        args.lookup == ToolArgs::Lookup::kJob ? s.job_entities : s.subagent_entities;
    // With kNone the table above falls to the subagents', so this check is what keeps an id of no
    // known kind from being searched there.
    if (args.lookup != ToolArgs::Lookup::kNone) {
      // An unknown id leaves the entity empty; unlike the branch above, a lookup never makes an
      // entity.
      if (auto it = table.find(std::string_view(*args.lookup_id)); it != table.end()) {
        out.entity = it->second;
      }
    }
  }
  if (out.entity) {
    if (args.job_output) {
      // Only a call that reads a job's output can wait on a subagent, and only when that job's
      // entity is one; a shell job leaves the flag false.
      out.waits_on_subagent = s.model.entities[*out.entity].kind_label == "subagent";
    }
    turn_tally(s, turn);
  }
  return out;
}

// Fills what direct calls and calls from code cells have in common. Outcome, duration and running
// state are left to the callers, because a direct call learns them from a later result while a
// cell call has them at once.
ToolUse tool_use(FoldState& s, uint64_t turn, uint64_t step, int64_t start,
                 const std::string& name, const ToolArgs& args, const Target& target,
                 uint64_t seq) {
  ToolUse use;
  use.turn = turn;
  use.step = step;
  use.started_at = start;
  use.tool_name = name;
  if (target.entity) use.target_entity_id = s.model.entities[*target.entity].entity_id;
  if (args.program && !args.program->empty()) use.program_label = std::string(*args.program);
  use.arguments = args.arguments;
  use.replaced_chars = args.replaced_chars;
  use.replacement_chars = args.replacement_chars;
  use.written_chars = args.written_chars;
  use.session_log_seq = seq;
  use.waits_on_subagent = target.waits_on_subagent;
  return use;
}

}  // namespace

void fold_tool_call(FoldState& s, const reduced::ToolCall& c, uint64_t seq, int64_t now) {
  const Target target = resolve_target(s, c.turn, c.args, now);
  const size_t pos = push_open_event(
      s, c.turn, tool_use(s, c.turn, c.step, now, c.name, c.args, target, seq));
  // Code cells find their exec call through this index, their cell id being its call id. A result
  // erases only the open_tool_calls entry, so a cell logged after the result is still counted on
  // its call.
  if (c.name == "exec") s.exec_calls.insert_or_assign(std::string_view(c.call_id), pos);
  s.open_tool_calls.insert_or_assign(std::string_view(c.call_id), OpenCall{pos, target.entity});
  // Queued in call order: each catalogue record takes the oldest entry, whether or not the call
  // has been answered by then.
  if (c.args.spawns_subagent) s.pending_spawn_calls.emplace_back(c.call_id, pos);
  turn_tally(s, c.turn);
}

void fold_tool_result(FoldState& s, const reduced::ToolResult& r, int64_t now) {
  auto it = s.open_tool_calls.find(std::string_view(r.call_id));
  if (it == s.open_tool_calls.end()) return;  // unknown, answered, or closed by its turn
  // Copied before the erase, which invalidates the iterator.
  const OpenCall call = it->second;
  s.open_tool_calls.erase(it);
  ToolUse* use = std::get_if<ToolUse>(&s.model.events[call.event]);
  if (!use) return;

  // An MCP server's result only tells whether it failed.
  std::optional<std::string_view> code;
  if (use->tool_name.starts_with("mcp__")) {
    // A refusal gives a code even when is_error is false, so such a call has an error code while
    // its failed flag stays false. Any code in the result itself is ignored.
    if (r.is_error || r.denied) code = "tool_error";
  } else if (!r.code.empty()) {
    code = r.code;
  }
  std::optional<bool> in_background;
  // Three outcomes: empty when the call started no job, true when its job is still running, false
  // when the job finished before this result came.
  if (auto job = s.call_jobs.find(call.event); job != s.call_jobs.end()) {
    const auto* j = std::get_if<BackgroundJob>(&s.model.events[job->second]);
    in_background = j ? j->still_running : false;
  }
  use->duration_ms = instant_diff(now, use->started_at);
  use->result_shape = r.shape;
  use->failed = r.is_error;
  use->error_code = code ? std::optional<std::string>(*code) : std::nullopt;
  use->still_running = false;
  use->ran_in_background = in_background;

  // A call refused or left unanswered at its approval ends the approval's
  // wait: the oldest open one of this tool in the call's turn.
  if (!code || !code->starts_with("approval_")) return;
  // Any other approval_ code counts as expired, for example approval_unresolved.
  const std::string_view outcome = *code == "approval_denied" ? "deny" : "expired";
  const ToolUse& settled = *use;
  std::optional<std::pair<WaitKey, size_t>> oldest;
  // The map has no useful order, so the lowest event position decides which wait is oldest.
  // Settling after the loop leaves the map unchanged while it is walked.
  for (const auto& [key, wait] : s.open_waits) {
    if (!wait.related || *wait.related != settled.tool_name) continue;
    const auto* w = std::get_if<Wait>(&s.model.events[wait.event]);
    if (!w || w->turn != settled.turn) continue;
    if (!oldest || wait.event < oldest->second) oldest = std::pair(key, wait.event);
  }
  if (oldest) settle_wait(s, oldest->first, outcome, now);
}

void fold_code_cell(FoldState& s, const reduced::CodeCell& c, uint64_t seq, int64_t now) {
  // The first call of a cell inserts a zero. Counting goes by cell id alone, so the limit also
  // holds for a cell without an exec call.
  uint32_t& count = s.cell_dispatch_counts[std::string_view(c.cell_id)];
  const uint32_t earlier = count;
  count = inc_sat(count);
  ToolUse* exec = nullptr;
  if (auto it = s.exec_calls.find(std::string_view(c.cell_id)); it != s.exec_calls.end()) {
    exec = std::get_if<ToolUse>(&s.model.events[it->second]);
  }
  // A cell's first 200 calls are recorded; the rest only counted.
  if (earlier >= 200) {
    if (exec) exec->nested_omitted = inc_sat(exec->nested_omitted);
    return;
  }
  // The pointer leads into the event list, so its last use comes before push_event grows that
  // list.
  if (exec) exec->nested_calls = inc_sat(exec->nested_calls);

  const int64_t duration = saturated(c.duration_ms);
  // The record is logged when the call ends, so its start is worked out backwards: 300 ms logged
  // at 1000 gives 700. A new entity is first seen at that start.
  const int64_t start = instant_diff(now, duration);
  const Target target = resolve_target(s, c.turn, c.args, start);
  ToolUse use = tool_use(s, c.turn, c.step, start, c.tool_name, c.args, target, seq);
  use.duration_ms = duration;
  if (c.outcome != CellOutcome::kOk) use.error_code = std::string(label(c.outcome));
  use.via = "code_cell";
  use.cell_id = c.cell_id;
  use.failed = c.outcome != CellOutcome::kOk;
  use.still_running = false;
  push_event(s, std::move(use));
}

void fold_job_started(FoldState& s, const reduced::JobStarted& j, uint64_t seq, int64_t now) {
  size_t entity = 0;
  if (j.subagent) {
    // Taking the catalogued entity also clears it, so the next subagent job cannot claim the same
    // one.
    if (s.pending_spawn_entity) {
      entity = *s.pending_spawn_entity;
      s.pending_spawn_entity.reset();
    } else {
      EntityAttrs attrs;
      attrs.subagent_mode = "bg";
      entity = intern_entity(s, EntKind::kSubagent, j.subagent_key, now, std::move(attrs));
    }
  } else {
    entity = intern_entity(s, EntKind::kShell, "shell", now, {});
  }
  // The call that started it: the latest still running on the same entity.
  std::optional<std::pair<size_t, uint64_t>> starter;
  for (const auto& [id, call] : s.open_tool_calls) {
    if (call.entity != entity) continue;
    const auto* use = std::get_if<ToolUse>(&s.model.events[call.event]);
    if (!use || !use->still_running) continue;
    // Compares log positions because the map's order is arbitrary; a tie goes to the earlier
    // event. Calls with sequence 2 and 3 open on the same shell entity give 3.
    if (!starter || use->session_log_seq > starter->second ||
        (use->session_log_seq == starter->second && call.event < starter->first)) {
      starter = std::pair(call.event, use->session_log_seq);
    }
  }
  turn_tally(s, s.current_turn);
  BackgroundJob job;
  job.turn = s.current_turn;
  job.started_at = now;
  if (starter) job.spawning_call_seq = starter->second;
  job.job_kind = j.kind;
  job.entity_id = s.model.entities[entity].entity_id;
  if (j.program) job.program_label = std::string(*j.program);
  job.session_log_seq = seq;
  const size_t pos = push_event(s, std::move(job));
  // Read by fold_tool_result to tell whether the call's job outlived it. A second job of the same
  // call replaces the first.
  if (starter) s.call_jobs.insert_or_assign(starter->first, pos);
  s.jobs_by_id.insert_or_assign(std::string_view(j.job_id), pos);
  s.job_entities.insert_or_assign(std::string_view(j.job_id), entity);
}

void fold_job_finished(FoldState& s, const reduced::JobFinished& j, int64_t now) {
  // The entry is kept after a finish, so a repeated finish overwrites status and duration.
  auto it = s.jobs_by_id.find(std::string_view(j.job_id));
  if (it == s.jobs_by_id.end()) return;
  auto* job = std::get_if<BackgroundJob>(&s.model.events[it->second]);
  if (!job) return;
  job->duration_ms = instant_diff(now, job->started_at);
  job->job_status = std::string(j.status);
  job->still_running = false;
}

void fold_subagent_catalog(FoldState& s, const reduced::SubagentCatalog& c, int64_t now) {
  std::optional<std::string> child;
  if (c.child_session) child = c.child_session->to_string();
  EntityAttrs attrs;
  attrs.child_session_id = child;
  attrs.subagent_mode = c.mode;
  const size_t entity = intern_entity(s, EntKind::kSubagent, c.key, now, std::move(attrs));
  s.subagent_entities.insert_or_assign(std::string_view(c.child_id), entity);
  // Replaces an entity no job has claimed yet, so a subagent job gets the latest one catalogued.
  s.pending_spawn_entity = entity;
  const std::string& entity_id = s.model.entities[entity].entity_id;
  if (!s.pending_spawn_calls.empty()) {
    // The binding copies the front entry, which keeps both values usable after the pop.
    const auto [call_id, pos] = s.pending_spawn_calls.front();
    s.pending_spawn_calls.pop_front();
    if (auto* use = std::get_if<ToolUse>(&s.model.events[pos])) use->target_entity_id = entity_id;
    if (auto it = s.open_tool_calls.find(call_id); it != s.open_tool_calls.end()) {
      // With the entity set, fold_job_started can match the still open call to the subagent's job.
      it->second.entity = entity;
    }
  }
  turn_tally(s, s.current_turn);
  push_event(s, SubagentSpawn{s.current_turn, now, entity_id, c.mode, std::move(child)});
}

}  // namespace brelm::trace::fold_internal
