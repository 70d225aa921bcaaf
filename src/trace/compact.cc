/*
 * Turns the behaviour model of a session log into a compact trace and writes instants as ISO text.
 * The trace_with functions fold the log and call project_with, which fixes the instant of the
 * snapshot, decides which unfinished turns to close, and runs a Projector over the events in their
 * order. The projector fills one accumulator per started turn, binds background jobs once all
 * calls are placed, and lets finish_turn derive times and statistics; the summary is then added up
 * from the finished turns. The trace borrows texts and objects from the model and from settled
 * copies of events, so trace_with attaches both to its result, while a caller of project_with has
 * to keep the model alive itself.
 */
#include "trace/compact.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "trace/fold.h"
#include "trace/labels.h"

namespace brelm::trace {

namespace {

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// An instant plus a duration, saturated at the bounds of i64.
int64_t add_i64(int64_t a, int64_t b) {
  int64_t out = 0;
  // Overflow needs two operands of the same sign, so the sign of `b` names the bound: the maximum
  // plus 1 stays the maximum, the minimum plus -1 the minimum.
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? kI64Min : kI64Max;
  return out;
}

uint64_t add_u64(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

uint32_t add_u32(uint32_t a, uint32_t b) {
  uint32_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kU32Max : out;
}

uint32_t count_u32(size_t n) { return static_cast<uint32_t>(std::min<size_t>(n, kU32Max)); }

// Clamped before the cast, since a value above the signed maximum would come out negative.
int64_t as_i64(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, kI64Max)); }

// Start plus duration when the duration is known, else the start.
int64_t end_of(int64_t start, const std::optional<int64_t>& duration) {
  return duration ? add_i64(start, *duration) : start;
}

// The instant an event ends at, as the latest instant of a model counts it
// (a job with its duration), or as the closing of a turn counts it (a job
// by its start; turn ends not at all).
enum class EndRule : uint8_t { kLatest, kClosing };

// None means that the event says nothing about time under this rule. The visitor needs an overload
// for each kind of event: a new kind does not compile until someone decides here when it ends.
std::optional<int64_t> event_end(const BehaviorEvent& event, EndRule rule) {
  struct Visitor {
    EndRule rule;
    std::optional<int64_t> operator()(const Dequeued& e) const { return e.queued_at; }
    std::optional<int64_t> operator()(const TurnEnd& e) const {
      // A turn end must not take part in finding the instant to close a turn at. One without a
      // start has no instant to offer under either rule.
      if (rule == EndRule::kClosing || !e.started_at) return std::nullopt;
      return end_of(*e.started_at, e.duration_ms);
    }
    std::optional<int64_t> operator()(const PlanModeChange& e) const { return e.changed_at; }
    std::optional<int64_t> operator()(const LlmStep& e) const {
      return end_of(e.started_at, e.duration_ms);
    }
    std::optional<int64_t> operator()(const StepError& e) const { return e.at; }
    std::optional<int64_t> operator()(const ToolUse& e) const {
      return end_of(e.started_at, e.duration_ms);
    }
    std::optional<int64_t> operator()(const BackgroundJob& e) const {
      // A job may outlive its turn, so its length must not stretch the turn. Started at 100 and
      // lasting 900, it counts as 1000 for the latest instant and as 100 for closing.
      return rule == EndRule::kLatest ? end_of(e.started_at, e.duration_ms) : e.started_at;
    }
    std::optional<int64_t> operator()(const ContextInjection& e) const { return e.injected_at; }
    std::optional<int64_t> operator()(const SubagentSpawn& e) const { return e.spawned_at; }
    std::optional<int64_t> operator()(const Wait& e) const {
      return end_of(e.started_at, e.duration_ms);
    }
    std::optional<int64_t> operator()(const TodoChange& e) const { return e.updated_at; }
    std::optional<int64_t> operator()(const GoalChange& e) const { return e.updated_at; }
  };
  return std::visit(Visitor{rule}, static_cast<const BehaviorEvent::variant&>(event));
}

// Only these three kinds are closed together with their turn. A background job is not among them:
// it stays running in a turn that has been closed.
bool is_open(const BehaviorEvent& event) {
  if (const auto* use = std::get_if<ToolUse>(&event)) return use->still_running;
  if (const auto* step = std::get_if<LlmStep>(&event)) return step->still_running;
  if (const auto* wait = std::get_if<Wait>(&event)) return wait->open;
  return false;
}

template <class K, class V>
using HashMap = boost::unordered_flat_map<K, V>;

// The index of `State` among the activities of a span.
template <class State>
constexpr size_t variant_index() {
  size_t i = 0;
  // The fold stops at the first alternative equal to `State`. `State` must be one of them, because
  // `i` keeps its 0 when nothing matches. finish_turn uses the indices as case labels, so they
  // follow the order of SpanState by themselves.
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::is_same_v<std::variant_alternative_t<I, SpanState>, State> ? (i = I, true) : false) || ...);
  }(std::make_index_sequence<std::variant_size_v<SpanState>>());
  return i;
}

// A sorted map of the few keys one turn has (tools, error codes, context
// kinds), without a node per key.
template <class K, class V>
using SmallMap =
    boost::container::flat_map<K, V, std::less<>, boost::container::small_vector<std::pair<K, V>, 8>>;

// The turns that cannot end by themselves, with the instant each is closed
// at: a started turn without an end that a turn started after it in the log
// superseded, or that started at or before the seal. Instants do not order
// the turns: two may start in the same millisecond (or the same second, in
// a log without milliseconds), and a clock may step back.
HashMap<uint64_t, int64_t> turns_to_close(const BehaviorModel& model, int64_t now,
                                          std::optional<int64_t> seal) {
  HashMap<uint64_t, int64_t> out;
  struct Closing {
    int64_t start;
    int64_t last = kI64Min;  // the latest end among the turn's events
  };
  // Keyed by turn number, so that the single pass over the events below can find the turn of each
  // event at once.
  HashMap<uint64_t, Closing> closing;
  for (const BehaviorTurn& t : model.turns) {
    if (!t.started_at || t.duration_ms) continue;
    // Goes by the number of the turn started last in the log, not by comparing instants. That turn
    // alone can stay open, and only if the seal does not reach its start.
    const bool superseded = t.turn_number != model.last_started_turn;
    const bool sealed = seal && *t.started_at <= *seal;
    if (superseded || sealed) closing.emplace(t.turn_number, Closing{*t.started_at});
  }
  // Usually no turn needs closing, and the pass over all events is saved.
  if (closing.empty()) return out;
  for (const BehaviorEvent& event : model.events) {
    auto it = closing.find(event_turn(event));
    if (it == closing.end()) continue;
    if (const std::optional<int64_t> end = event_end(event, EndRule::kClosing)) {
      it->second.last = std::max(it->second.last, *end);
    }
  }
  for (const auto& [turn, c] : closing) {
    // The turn closes at its last event, but not after `now` and never before its own start. Start
    // 100, last event 500, now 300 gives 300; without events it closes at 100, and so it does when
    // `now` is only 50.
    out.emplace(turn, std::min(std::max(now, c.start), std::max(c.last, c.start)));
  }
  return out;
}

TraceSession session_header(const BehaviorSession& s, const protocol::ClientIdentity& identity) {
  TraceSession out;
  out.session_id = s.session_id;
  if (s.root_session_id) {
    // A session without a recorded root is its own root. When its own id is unknown too, the root
    // stays unset.
    out.root_session_id = *s.root_session_id;
  } else if (s.session_id) {
    out.root_session_id = s.session_id->to_string();
  }
  out.parent_session_id = s.parent_session_id;
  out.session_origin = s.session_origin.value_or("fresh");
  out.agent_depth = s.agent_depth;
  out.continuable = s.continuable;
  out.initialized = s.initialized;
  out.client_kind = s.client_kind;
  out.llm_provider = s.llm_provider;
  out.llm_api = s.llm_api;
  out.sandbox_mode = s.sandbox_mode;
  out.approval_policy = s.approval_policy;
  out.agent_preset = s.agent_preset;
  out.identity = identity;
  return out;
}

// The summary of a tool's result when it has a member to show, else none.
Borrowed<json::Object> shown_result(const std::optional<json::Value>& shape) {
  // One member worth showing is enough to borrow the whole object, hidden members included; the
  // writer leaves those out again. So {"exit_code":0,"truncated":false} gives none, and
  // {"exit_code":0,"lines":3} gives the full object.
  const json::Object* o = shape ? shape->if_object() : nullptr;
  if (!o) return {};
  for (const auto& [key, value] : *o) {
    if (shown_result_member(key, value)) return Borrowed<json::Object>(o);
  }
  return {};
}

OptText opt_text(const std::optional<std::string>& s) {
  return s ? OptText(*s) : std::nullopt;
}

std::optional<uint64_t> estimate(const std::optional<uint64_t>& chars) {
  // Keeps "not known" apart from a count of 0 characters, which still gives a value.
  return chars ? std::optional<uint64_t>(token_estimate(*chars)) : std::nullopt;
}

// Where a tool call of the event pass went: its turn's accumulator, its
// step and its place in the step's calls.
struct CallRef {
  // Indices and a step number instead of a pointer: steps and calls lie in growing arrays, and a
  // step may later be inserted in front of this one.
  size_t acc = 0;
  uint64_t step = 0;
  size_t pos = 0;
};

// Used once: the constructor creates the accumulators, run() fills them and moves them out, and
// settled() is meaningful only after that. It keeps references to the model and to `closing`,
// which must outlive it.
class Projector {
 public:
  Projector(const BehaviorModel& model, int64_t now, const HashMap<uint64_t, int64_t>& closing,
            const HeldTurns* held)
      : model_(model), now_(now), closing_(closing) {
    entities_.reserve(model.entities.size());
    // The keys view the ids in the model. If an id occurred twice, the first entity would stay.
    for (const BehaviorEntity& e : model.entities) entities_.emplace(e.entity_id, &e);
    // Held turns that the log went on with are made in full.
    HashMap<uint64_t, bool> held_turns;
    if (held && !held->turns.empty()) {
      for (uint64_t t : held->turns) held_turns.emplace(t, true);
      // `events` is how many events were there when the turns were held; later ones are news. With
      // 10 then and 12 now, events 10 and 11 are looked at, and a held turn that either belongs to
      // is no longer treated as held. The min covers a count larger than the model.
      for (size_t i = std::min(held->events, model.events.size()); i < model.events.size(); ++i) {
        if (auto it = held_turns.find(event_turn(model.events[i])); it != held_turns.end()) {
          it->second = false;
        }
      }
    }
    accs_.reserve(model.turns.size());
    for (const BehaviorTurn& t : model.turns) {
      // A turn without a start gets no accumulator, and run() then passes over its events.
      if (!t.started_at) continue;
      auto it = held_turns.find(t.turn_number);
      make_acc(t, it != held_turns.end() && it->second);
    }
  }

  std::vector<TraceTurn> run() {
    for (const BehaviorEvent& event : model_.events) {
      const uint64_t turn = event_turn(event);
      // Collected before the turn is looked up and before the held check. The call that started
      // the job may be in another turn, and in a held turn a failed job still turns its call into
      // a failed one, which the summary counts.
      if (const auto* job = std::get_if<BackgroundJob>(&event)) jobs_.push_back(job);
      auto acc = acc_of_.find(turn);
      if (acc == acc_of_.end()) continue;
      Acc& a = accs_[acc->second];
      if (a.held && !summary_counts(event)) continue;
      auto closed = closing_.find(turn);
      if (closed != closing_.end() && is_open(event)) {
        // The turn borrows from the settled copy: it stays with the trace.
        if (!settled_) settled_ = std::make_shared<std::deque<BehaviorEvent>>();
        // A deque keeps its elements in place when it grows. In a vector the next copy could move
        // the earlier ones, and what the turns borrowed from them would dangle.
        BehaviorEvent& settled = settled_->emplace_back(event);
        // Has to come before the visit, which copies the duration and the running flag into the
        // turn.
        settle_open_item(settled, closed->second);
        visit(acc->second, a, settled);
      } else {
        visit(acc->second, a, event);
      }
    }
    // Must wait until every call is placed, as a job is looked up by its starting call, and must
    // precede finish_turn, which counts the failures set here.
    attach_jobs();
    std::vector<TraceTurn> turns;
    turns.reserve(accs_.size());
    for (Acc& a : accs_) turns.push_back(finish_turn(std::move(a)));
    return turns;
  }

  // Null when no open item had to be closed.
  std::shared_ptr<const void> settled() const { return settled_; }

 private:
  // What the summary counts of a held turn: steps (their usage), tool calls
  // and spawns.
  static bool summary_counts(const BehaviorEvent& event) {
    return std::holds_alternative<LlmStep>(event) || std::holds_alternative<ToolUse>(event) ||
           std::holds_alternative<SubagentSpawn>(event);
  }

  // Sets up the turn from its model entry, so that the events only have to add steps, lists and
  // time spans.
  void make_acc(const BehaviorTurn& t, bool held) {
    const int64_t s = *t.started_at;
    std::optional<int64_t> d = t.duration_ms;
    OptText outcome;
    if (auto closed = closing_.find(t.turn_number); closed != closing_.end()) {
      // A closed turn gets its duration from the closing instant: started at 1000 and closed at
      // 1500 it lasts 500 and ends at 1500. "unended" tells it from a turn whose end is in the
      // log.
      d = instant_diff(closed->second, s);
      outcome = "unended";
    } else if (t.turn_outcome && identifier_like(*t.turn_outcome)) {
      outcome = *t.turn_outcome;
    }
    acc_of_.emplace(t.turn_number, accs_.size());
    Acc& a = accs_.emplace_back();
    a.held = held;
    TraceTurn& turn = a.turn;
    turn.turn_number = t.turn_number;
    turn.started_at = s;
    turn.duration_ms = d;
    if (d) turn.ended_at = add_i64(s, *d);
    turn.turn_outcome = outcome;
    // Derived after closing, so a closed turn does not count as running.
    turn.still_running = !d;
    turn.triggered_by = opt_text(t.triggered_by);
    turn.input_message_tokens = token_estimate(t.input_message_chars);
    turn.llm_model = opt_text(t.llm_model);
    turn.reasoning_effort = opt_text(t.reasoning_effort);
    turn.llm_api = opt_text(t.llm_api);
    turn.llm_step_count = t.llm_step_count;
    // The model counts cached input apart, the trace includes it in the total: 4 tokens plus 1
    // cached give 5 in total, 1 of them cached.
    turn.token_usage.input_tokens_total = add_u64(t.input_tokens, t.cached_input_tokens);
    turn.token_usage.input_tokens_cached = t.cached_input_tokens;
    turn.token_usage.output_tokens = t.output_tokens;
    a.window_start_ms = s;
    // The window for the time breakdown. A running turn reaches to `now`, and a clock behind the
    // start or a negative duration gives an empty window instead of one that runs backwards.
    a.window_end_ms = d ? std::max(add_i64(s, *d), s) : std::max(now_, s);
    // Room for the usual turn; a count of repeated step starts is no size.
    const size_t steps = std::min<size_t>(t.llm_step_count, 64);
    a.steps.reserve(steps);
    // A held turn never reaches the time breakdown, so it collects no spans.
    if (!held) a.spans.reserve(4 * steps + 2);
  }

  void visit(size_t acc_pos, Acc& a, const BehaviorEvent& event) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Dequeued>) {
            a.turn.queued_prompts.push_back(QueuedPrompt{e.queued_at, as_i64(e.waited_ms)});
          } else if constexpr (std::is_same_v<E, PlanModeChange>) {
            a.turn.plan_mode_changes.push_back(PlanToggle{e.changed_at, e.plan_mode_active});
          } else if constexpr (std::is_same_v<E, LlmStep>) {
            llm_step(a, e);
          } else if constexpr (std::is_same_v<E, StepError>) {
            // The error may arrive before anything else of its step. The entry is then made with
            // the error's instant, and llm_step corrects the start when it comes.
            TraceStep& step = step_entry(a.steps, e.step, e.at);
            step.llm_error = TraceLlmError{Text(e.error_code), opt_text(e.error_kind),
                                           e.http_status, token_estimate(e.message_chars)};
          } else if constexpr (std::is_same_v<E, ToolUse>) {
            tool_use(acc_pos, a, e);
          } else if constexpr (std::is_same_v<E, BackgroundJob>) {
            // A job without a duration counts as waiting up to `now`.
            a.spans.push_back(Span{JobWait{}, e.started_at,
                                   e.duration_ms ? add_i64(e.started_at, *e.duration_ms) : now_});
          } else if constexpr (std::is_same_v<E, ContextInjection>) {
            // Kept twice: by kind for the summary of the turn, and under its step so that
            // finish_turn can hand it to the step that follows.
            const uint64_t tokens = token_estimate(e.chars);
            a.injected.emplace_back(e.context_kind, tokens);
            a.injected_by_step[e.step].push_back(
                TraceInjected{e.injected_at, e.context_kind, tokens, opt_text(e.related_session_id)});
          } else if constexpr (std::is_same_v<E, SubagentSpawn>) {
            a.turn.subagent_spawns.push_back(
                TraceSpawn{e.spawned_at, e.entity_id, e.subagent_mode, opt_text(e.child_session_id)});
          } else if constexpr (std::is_same_v<E, Wait>) {
            a.spans.push_back(Span{UserWait{}, e.started_at,
                                   e.duration_ms ? add_i64(e.started_at, *e.duration_ms) : now_});
            a.turn.user_waits.push_back(
                TraceWait{e.started_at, e.duration_ms, e.wait_kind, opt_text(e.wait_outcome)});
          } else if constexpr (std::is_same_v<E, TodoChange>) {
            a.turn.todo_updates.push_back(
                TraceTodo{e.updated_at, e.item_count, e.pending_count, e.in_progress_count,
                          e.completed_count, Borrowed<std::vector<std::string>>(&e.changes)});
          } else if constexpr (std::is_same_v<E, GoalChange>) {
            a.turn.goal_updates.push_back(
                TraceGoal{e.updated_at, e.goal_action, e.goal_phase, e.goal_revision});
          }
          // A turn's end is in its summary already.
        },
        static_cast<const BehaviorEvent::variant&>(event));
  }

  // Records the step and, unless the turn is held, splits its time into waiting for the first
  // token and streaming. Started at 0 with the first token after 200 and a duration of 1000, it
  // waits over 0–200 and streams over 200–1000. Without a first token the whole step counts as
  // streaming.
  void llm_step(Acc& a, const LlmStep& e) {
    const int64_t s = e.started_at;
    if (!a.held) {
      int64_t stream_start = s;
      if (e.time_to_first_token_ms) {
        stream_start = add_i64(s, *e.time_to_first_token_ms);
        a.spans.push_back(Span{LlmWait{}, s, stream_start});
      }
      const int64_t stream_end = e.duration_ms ? add_i64(s, *e.duration_ms) : now_;
      a.spans.push_back(Span{LlmStream{}, stream_start, stream_end});
      // Server tool time is carved out of streaming later, so a step may not contribute more than
      // it streamed: a stall of 900 in a stream of 800 counts as 800, and a stream of negative
      // length as 0.
      a.server_tool_ms = add_i64(
          a.server_tool_ms, std::min(as_i64(e.server_tool_stall_ms),
                                     std::max<int64_t>(instant_diff(stream_end, stream_start), 0)));
    }

    // Has to be asked before step_entry, which creates the step when it is missing.
    const bool known = find_step(a.steps, e.step) != nullptr;
    TraceStep& step = step_entry(a.steps, e.step, s);
    // An error or a tool call may have created the entry with its own instant; the start of the
    // model step takes its place.
    if (known) step.started_at = s;
    step.time_to_first_token_ms = e.time_to_first_token_ms;
    step.duration_ms = e.duration_ms;
    if (e.web_search_count != 0 || e.web_fetch_count != 0 || e.server_tool_stall_ms != 0) {
      step.provider_server_tools =
          ServerToolUse{e.web_search_count, e.web_fetch_count, e.server_tool_stall_ms};
    } else {
      // A step number can come again. The later event then replaces the earlier values, so
      // optional parts are reset and not left as they were.
      step.provider_server_tools.reset();
    }
    // One reported side is enough for a usage, and the missing one counts as 0. Cached tokens
    // alone do not make one.
    if (e.input_tokens || e.output_tokens) {
      const uint64_t cached = e.cache_read_tokens.value_or(0);
      step.token_usage = TraceTokenUsage{add_u64(e.input_tokens.value_or(0), cached), cached,
                                         e.output_tokens.value_or(0), e.reasoning_tokens};
    } else {
      step.token_usage.reset();
    }
    step.reasoning_text_tokens = token_estimate(e.reasoning_text_chars);
    step.response_text_tokens = token_estimate(e.response_text_chars);
    step.llm_finish_reason = opt_text(e.finish_reason);
    step.llm_retry_count = e.retry_count;
    step.llm_retry_delay_ms = e.retry_delay_ms;
    step.still_running = e.still_running;
  }

  void tool_use(size_t acc_pos, Acc& a, const ToolUse& e) {
    const int64_t s = e.started_at;
    // A call made `via` another adds no span, so neither the time breakdown nor the time per tool
    // includes it. It is still listed in its step and counted in the statistics.
    if (!e.via && !a.held) {
      const int64_t end = e.duration_ms ? add_i64(s, *e.duration_ms) : now_;
      if (e.waits_on_subagent) {
        a.spans.push_back(Span{SubagentWait{e.tool_name}, s, end});
      } else {
        a.spans.push_back(Span{ToolRun{e.tool_name}, s, end});
      }
    }
    // The reference holds only until the next step is inserted; nothing below inserts one.
    TraceStep& step = step_entry(a.steps, e.step, s);

    TraceToolCall& call = step.tool_calls.emplace_back();
    call.tool_name = e.tool_name;
    call.operation = tool_category(e.tool_name);
    call.started_at = s;
    call.duration_ms = e.duration_ms;
    if (e.target_entity_id) {
      call.target_entity_id = *e.target_entity_id;
      // Counts over the whole session in event order, so the third call on an entity shows 3 even
      // when the first two were in earlier turns. Tool calls of held turns are visited as well,
      // which keeps the numbers of later turns the same.
      uint32_t& n = access_counts_[*e.target_entity_id];
      n = add_u32(n, 1);
      call.target_access_count = n;
      // With an unknown entity the call shows the id without a kind, and the summary does not
      // count it among the entities.
      if (auto it = entities_.find(*e.target_entity_id); it != entities_.end()) {
        const BehaviorEntity& entity = *it->second;
        call.target_entity_kind = entity.kind_label;
        call.file_extension = opt_text(entity.attrs.file_extension);
        call.web_domain = opt_text(entity.attrs.web_domain);
        call.child_session_id = opt_text(entity.attrs.child_session_id);
        call.subagent_mode = opt_text(entity.attrs.subagent_mode);
        call.path_depth = entity.attrs.path_depth;
        call.path_is_relative = entity.attrs.path_is_relative;
      }
    }
    // Only the two shell tools show a program; a label on any other tool is ignored.
    if (e.tool_name == "bash" || e.tool_name == "pwsh") call.program_name = opt_text(e.program_label);
    if (const json::Object* args = e.arguments.if_object(); args && !args->empty()) {
      call.arguments = Borrowed<json::Object>(args);
    }
    // An error code alone makes the call a failure even when the flag is not set. A failure
    // without a code gets "tool_error", so a failed call always has one.
    const bool failed = e.failed || e.error_code.has_value();
    call.succeeded = !failed;
    if (failed) call.error_code = e.error_code ? *e.error_code : std::string("tool_error");
    call.ran_in_background = e.ran_in_background;
    call.still_running = e.still_running;
    call.via = opt_text(e.via);
    call.cell_id = opt_text(e.cell_id);
    call.nested_calls = e.nested_calls;
    call.nested_omitted = e.nested_omitted;
    call.session_log_seq = e.session_log_seq;
    call.result_shape = shown_result(e.result_shape);
    call.replaced_text_tokens = estimate(e.replaced_chars);
    call.replacement_text_tokens = estimate(e.replacement_chars);
    call.written_content_tokens = estimate(e.written_chars);

    // Remembers the call under its log position for attach_jobs; if a position came twice, the
    // later call would win. The index is taken after the call was added, hence the minus 1.
    calls_.insert_or_assign(e.session_log_seq,
                            CallRef{acc_pos, e.step, step.tool_calls.size() - 1});
  }

  // Each job goes to the call that started it, else to its turn's
  // unbound jobs.
  void attach_jobs() {
    for (const BackgroundJob* job : jobs_) {
      if (TraceToolCall* call = starter_of(*job)) {
        // Running outranks a recorded status, and a finished job without a status counts as
        // completed.
        const std::string_view status =
            job->still_running ? std::string_view("running")
                               : job->job_status ? std::string_view(*job->job_status)
                                                 : std::string_view("completed");
        std::optional<int64_t> duration;
        if (job->duration_ms) {
          // The job's duration is shown only when it adds something: when the call has none, or
          // when the two differ by more than a second. Job 5000 and call 4200 differ by 800, so it
          // is left out; with a call of 100 it is shown.
          const int64_t diff =
              call->duration_ms ? instant_diff(*job->duration_ms, *call->duration_ms) : 0;
          if (!call->duration_ms || diff > 1000 || diff < -1000) duration = job->duration_ms;
        }
        // A call that merely launched a job succeeded at first; a job that ended in another way
        // than completed makes it a failure, "failed" giving "job_failed". A call that had already
        // failed keeps its own code.
        if (!job->still_running && status != "completed" && call->succeeded) {
          call->succeeded = false;
          call->error_code = "job_" + std::string(status);
        }
        call->tracked_job = TrackedJob{status, duration, job->session_log_seq};
        continue;
      }
      // Without a call the job goes to the turn it belongs to, and to no turn when that one never
      // started.
      auto acc = acc_of_.find(job->turn);
      if (acc == acc_of_.end()) continue;
      accs_[acc->second].turn.unbound_background_jobs.push_back(
          TraceJob{job->started_at, job->duration_ms, job->job_kind, opt_text(job->program_label),
                   opt_text(job->job_status), job->entity_id, job->still_running,
                   job->session_log_seq});
    }
  }

  // Finds the call by turn, step number and place. The pointer stays good throughout attach_jobs
  // because no step or call is added there any more.
  TraceToolCall* starter_of(const BackgroundJob& job) {
    if (!job.spawning_call_seq) return nullptr;
    auto ref = calls_.find(*job.spawning_call_seq);
    if (ref == calls_.end()) return nullptr;
    TraceStep* step = find_step(accs_[ref->second.acc].steps, ref->second.step);
    if (!step || ref->second.pos >= step->tool_calls.size()) return nullptr;
    return &step->tool_calls[ref->second.pos];
  }

  const BehaviorModel& model_;
  const int64_t now_;
  const HashMap<uint64_t, int64_t>& closing_;
  HashMap<std::string_view, const BehaviorEntity*> entities_;
  std::vector<Acc> accs_;
  // From turn number to the place in accs_.
  HashMap<uint64_t, size_t> acc_of_;
  // From the log position of a call to where the call went.
  HashMap<uint64_t, CallRef> calls_;
  HashMap<std::string_view, uint32_t> access_counts_;
  std::vector<const BackgroundJob*> jobs_;
  // The open items of closed turns, closed; none until one is.
  std::shared_ptr<std::deque<BehaviorEvent>> settled_;
};

// Writes `v` in `width` digits, zero-padded, ending before `end`; returns
// the first byte written.
char* put_digits(char* end, uint64_t v, int width) {
  // `width` is a minimum: 7 in width 3 gives "007", while 12345 in width 4 keeps all five digits.
  // The loop body runs at least once, so 0 gives a digit.
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
    --width;
  } while (v != 0 || width > 0);
  return end;
}

}  // namespace

void append_iso(std::string& out, int64_t instant_ms) {
  int64_t seconds = instant_ms / 1000;
  int64_t millis = instant_ms % 1000;
  // Division truncates toward zero, so an instant before the epoch is moved to the second below:
  // -20 becomes second -1 and 980 ms. The day split below does the same: second -1 is 86399 of day
  // -1.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  int64_t days = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  // The date part ("YYYY-MM-DD", or the extended year), made again only
  // when the day changes: a session's instants mostly share their day.
  struct DatePart {
    // A day number that no instant in milliseconds can reach, so the first call always fills the
    // cache.
    int64_t days = std::numeric_limits<int64_t>::min();
    char text[16];
    size_t size = 0;
  };
  // One cache per thread, so no lock is needed.
  thread_local DatePart date;
  if (date.days != days) {
    // The civil date of a day count (proleptic Gregorian, eras of 400 years).
    const int64_t z = days + 719468;
    // For day 0: z is 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1, month
    // 1, year 1970. The offset of 146096 makes the division round down for negative z.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Years are counted from March here, which puts the leap day last. January and February have
    // mp 10 and 11 and belong to the next civil year, hence the plus 1 in `year`.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // Years outside this range are written as the epoch. The cache is not touched before this
    // point, so its text still fits its day, and the inner call cannot recurse again because day 0
    // is in range.
    if (year < -262143 || year > 262142) return append_iso(out, 0);
    char* end = date.text + sizeof date.text;
    char* q = end;
    q = put_digits(q, static_cast<uint64_t>(day), 2);
    *--q = '-';
    q = put_digits(q, static_cast<uint64_t>(month), 2);
    *--q = '-';
    q = put_digits(q, static_cast<uint64_t>(year < 0 ? -year : year), 4);
    // Years outside 0 to 9999 carry a sign: 10000 gives "+10000" and -1 gives "-0001".
    if (year < 0 || year > 9999) *--q = year < 0 ? '-' : '+';
    date.size = static_cast<size_t>(end - q);
    // The text was built at the end of this same buffer and moves to its front; the two ranges may
    // overlap, which rules out memcpy.
    std::memmove(date.text, q, date.size);
    date.days = days;
  }

  // Written backwards from the end: ".mmmZ", the time, then the date.
  char buf[40];
  char* p = buf + sizeof buf;
  *--p = 'Z';
  p = put_digits(p, static_cast<uint64_t>(millis), 3);
  *--p = '.';
  p = put_digits(p, static_cast<uint64_t>(second_of_day % 60), 2);
  *--p = ':';
  p = put_digits(p, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  *--p = ':';
  p = put_digits(p, static_cast<uint64_t>(second_of_day / 3600), 2);
  *--p = 'T';
  p -= date.size;
  std::memcpy(p, date.text, date.size);
  out.append(p, buf + sizeof buf);
}

std::string iso(int64_t instant_ms) {
  std::string out;
  append_iso(out, instant_ms);
  return out;
}

bool shown_result_member(std::string_view key, const json::Value& v) {
  // Only the boolean false is hidden; true, null or any other type is shown.
  if (key == "truncated") return !(v.is_bool() && !v.as_bool());
  // Hides the integer 0 in either of its representations. A floating 0.0 or a null is not an
  // integer and stays.
  if (key == "exit_code") return !((v.is_u64() && v.as_u64() == 0) || (v.is_i64() && v.as_i64() == 0));
  return true;
}

std::string_view tool_category(std::string_view name) {
  if (name == "read" || name == "read_image") return "read";
  if (name == "write") return "write";
  if (name == "edit") return "edit";
  if (name == "bash" || name == "pwsh") return "execute";
  if (name == "grep" || name == "glob" || name == "web_search") return "search";
  if (name == "web_fetch") return "fetch";
  if (name == "subagent" || name == "subagent_fork" || name == "ralph") return "spawn";
  if (name.starts_with("mcp__")) return "execute";
  // A name that none of the tests above knows counts as "control".
  return "control";
}

namespace {

bool step_before(const TraceStep& s, uint64_t number) { return s.step_number < number; }

}  // namespace

// Needs the steps sorted by number. The last one is tried first, since events tend to belong to
// the newest step. The pointer is good until a step is inserted.
TraceStep* find_step(StepMap& steps, uint64_t number) {
  if (!steps.empty() && steps.back().step_number == number) return &steps.back();
  auto it = std::lower_bound(steps.begin(), steps.end(), number, step_before);
  return it != steps.end() && it->step_number == number ? &*it : nullptr;
}

// Returns the step with this number, making it if needed, and keeps the order that find_step
// relies on. `started_at` is used only for a new step; a known one keeps its start. A new step may
// move the others, so earlier references are void afterwards.
TraceStep& step_entry(StepMap& steps, uint64_t number, int64_t started_at) {
  auto it = steps.end();
  if (steps.empty() || steps.back().step_number < number) {
    // the usual case: the next step
  } else if (TraceStep* known = find_step(steps, number)) {
    return *known;
  } else {
    // A step that arrives late goes to its sorted place: number 4 into 1, 2, 5 lands before 5.
    it = std::lower_bound(steps.begin(), steps.end(), number, step_before);
  }
  TraceStep& step = *steps.emplace(it);
  step.step_number = number;
  step.started_at = started_at;
  return step;
}

TraceTurn finish_turn(Acc&& acc) {
  TraceTurn turn = std::move(acc.turn);
  turn.records_held = acc.held;

  // Steps in order, each with the context injected after the step before it.
  uint64_t reasoning = 0;
  bool reasoning_seen = false;
  turn.llm_steps = std::move(acc.steps);
  for (TraceStep& step : turn.llm_steps) {
    const uint64_t number = step.step_number;
    // Context recorded at step 2 shows at step 3. Step 0 has none before it and looks under 0
    // itself; taking the entry also erases it, so step 1 does not show it again. Context with no
    // step after it appears only in the summary by kind.
    auto injected = acc.injected_by_step.find(number == 0 ? 0 : number - 1);
    if (injected != acc.injected_by_step.end()) {
      step.context_injected_before_step = std::move(injected->second);
      acc.injected_by_step.erase(injected);
    }
    step.tool_call_count = count_u32(step.tool_calls.size());
    if (step.token_usage && step.token_usage->reasoning_tokens) {
      reasoning = add_u64(reasoning, *step.token_usage->reasoning_tokens);
      reasoning_seen = true;
    }
  }
  // Stays absent when no step reported reasoning tokens, which is not the same as a reported 0.
  turn.token_usage.reasoning_tokens =
      reasoning_seen ? std::optional<uint64_t>(reasoning) : std::nullopt;

  // The summary needs only what is set up to here: usage, steps and calls. Times and statistics of
  // a held turn stay empty.
  if (acc.held) return turn;

  const StateTotals totals = time_by_state_totals(acc.window_start_ms, acc.window_end_ms, acc.spans);
  TimeBreakdown& b = turn.time_breakdown_ms;
  // Tool names view the spans', which borrow them from the model.
  SmallMap<std::string_view, int64_t> by_tool;
  const auto charge = [&by_tool](std::string_view name, int64_t ms) {
    int64_t& total = by_tool[name];
    total = add_i64(total, ms);
  };
  if (totals.gap) b.idle_unaccounted = *totals.gap;
  for (const StateTotal& t : totals.states) {
    // States without a case below add to the idle time.
    int64_t* total = &b.idle_unaccounted;
    int64_t ms = t.ms;
    switch (t.state) {
      case variant_index<UserWait>(): total = &b.waiting_for_user; break;
      case variant_index<ToolRun>():
        total = &b.running_tools;
        charge(t.tool_name, ms);
        break;
      case variant_index<SubagentWait>():
        total = &b.waiting_for_subagents;
        charge(t.tool_name, ms);
        break;
      case variant_index<JobWait>(): total = &b.waiting_for_background_jobs; break;
      case variant_index<LlmWait>(): total = &b.waiting_for_llm_first_token; break;
      // Moves time from streaming to server tools without changing the sum: 800 ms of stream with
      // 300 of tools become 300 and 500. With 1000 of tools only 800 are carved and streaming gets
      // 0.
      case variant_index<LlmStream>(): {
        // The provider's server-side tools ran inside the stream.
        if (const int64_t carved = std::min(ms, acc.server_tool_ms); carved >= 1) {
          b.provider_server_tools = carved;
          ms = ms > acc.server_tool_ms ? ms - acc.server_tool_ms : 0;
        }
        total = &b.llm_streaming;
        break;
      }
      default: break;
    }
    *total = add_i64(*total, ms);
  }

  struct Counts {
    uint32_t calls = 0;
    uint32_t failed = 0;
  };
  // Sorted maps, so the statistics come out by tool name and the errors by tool and code, whatever
  // the order of the calls.
  SmallMap<std::string_view, Counts> stats;
  SmallMap<std::pair<std::string_view, std::string_view>, uint32_t> errors;
  for (const TraceStep& step : turn.llm_steps) {
    for (const TraceToolCall& call : step.tool_calls) {
      Counts& c = stats[call.tool_name];
      c.calls = add_u32(c.calls, 1);
      if (!call.succeeded) {
        c.failed = add_u32(c.failed, 1);
        const std::string_view code = call.error_code ? std::string_view(*call.error_code) : "tool_error";
        uint32_t& n = errors[{call.tool_name, code}];
        n = add_u32(n, 1);
      }
    }
  }
  turn.tool_stats.clear();
  for (const auto& [name, c] : stats) {
    auto charged = by_tool.find(name);
    // A tool can have calls but no time, for instance when all of them were made `via` another
    // call; it then shows 0.
    turn.tool_stats.push_back(
        ToolStat{name, c.calls, c.failed, charged == by_tool.end() ? 0 : charged->second});
  }
  turn.tool_errors.clear();
  for (const auto& [key, n] : errors) {
    turn.tool_errors.push_back({key.first, std::string(key.second), n});
  }

  SmallMap<std::string_view, std::pair<uint32_t, uint64_t>> kinds;
  // For each kind, how often it was injected and its tokens in total.
  for (const auto& [kind, tokens] : acc.injected) {
    auto& [count, total] = kinds[kind];
    count = add_u32(count, 1);
    total = add_u64(total, tokens);
  }
  turn.injected_context_summary.clear();
  for (const auto& [kind, v] : kinds) {
    turn.injected_context_summary.push_back({kind, v.first, v.second});
  }
  return turn;
}

int64_t latest_timestamp(const BehaviorModel& model) {
  // An optional rather than a start value of 0, because instants before the epoch would otherwise
  // lose against it. Only a model without any instant gives 0.
  std::optional<int64_t> latest;
  const auto see = [&latest](int64_t instant) {
    if (!latest || instant > *latest) latest = instant;
  };
  for (const BehaviorEvent& event : model.events) {
    if (const std::optional<int64_t> end = event_end(event, EndRule::kLatest)) see(*end);
  }
  for (const BehaviorTurn& t : model.turns) {
    if (t.started_at) see(end_of(*t.started_at, t.duration_ms));
  }
  for (const BehaviorEntity& e : model.entities) see(e.first_seen_at);
  return latest.value_or(0);
}

std::optional<int64_t> seal_instant(const BehaviorModel& model) {
  for (auto t = model.turns.rbegin(); t != model.turns.rend(); ++t) {
    if (!t->started_at) continue;
    // The last started turn alone decides: if it has ended there is nothing to seal. Otherwise the
    // latest instant is returned, which is never before that turn's start, so passing it as `seal`
    // closes the turn.
    if (t->duration_ms) return std::nullopt;
    return latest_timestamp(model);
  }
  return std::nullopt;
}

// Takes over only what belongs to the session as a whole; all counts start from zero, whatever
// `base` holds.
SummaryTotals::SummaryTotals(const TraceSummary& base) {
  summary_.session_title_tokens = base.session_title_tokens;
  summary_.llm_model_last_used = base.llm_model_last_used;
  summary_.plan_mode_active = base.plan_mode_active;
}

// Turns have to be added in order: the last outcome and the order of the child sessions depend on
// it.
void SummaryTotals::add(const TraceTurn& turn) {
  TraceSummary& s = summary_;
  ++turns_;
  // Derived from a 64-bit counter, so the count stops at its maximum instead of wrapping to 0.
  s.turn_count = static_cast<uint32_t>(std::min<uint64_t>(turns_, kU32Max));
  s.llm_step_count = add_u32(s.llm_step_count, turn.llm_step_count);
  s.total_turn_duration_ms = add_i64(s.total_turn_duration_ms, turn.duration_ms.value_or(0));
  TraceTokenUsage& u = s.token_usage;
  u.input_tokens_total = add_u64(u.input_tokens_total, turn.token_usage.input_tokens_total);
  u.input_tokens_cached = add_u64(u.input_tokens_cached, turn.token_usage.input_tokens_cached);
  u.output_tokens = add_u64(u.output_tokens, turn.token_usage.output_tokens);
  if (turn.token_usage.reasoning_tokens) {
    u.reasoning_tokens = add_u64(u.reasoning_tokens.value_or(0), *turn.token_usage.reasoning_tokens);
  }
  // Counted from the calls, which a held turn keeps (not its statistics).
  for (const TraceStep& step : turn.llm_steps) {
    for (const TraceToolCall& call : step.tool_calls) {
      s.tool_call_count = add_u32(s.tool_call_count, 1);
      if (!call.succeeded) s.failed_tool_call_count = add_u32(s.failed_tool_call_count, 1);
    }
  }

  const auto entity = [this](std::string_view id, std::string_view kind) {
    // An entity counts once per session, however many calls touch it: three reads of one file add
    // 1 to `file`. An id with another kind is remembered but adds to no count.
    if (!entities_seen_.insert(id).second) return;
    EntityCounts& c = summary_.entity_counts;
    uint32_t* n = kind == "file"       ? &c.file
                  : kind == "search"   ? &c.search
                  : kind == "web"      ? &c.web
                  : kind == "shell"    ? &c.shell
                  : kind == "subagent" ? &c.subagent
                                       : nullptr;
    if (n) *n = add_u32(*n, 1);
  };
  for (const TraceStep& step : turn.llm_steps) {
    for (const TraceToolCall& call : step.tool_calls) {
      if (call.target_entity_id && call.target_entity_kind) {
        entity(*call.target_entity_id, *call.target_entity_kind);
      }
    }
  }
  for (const TraceSpawn& spawn : turn.subagent_spawns) entity(spawn.entity_id, "subagent");

  const auto child = [this](const OptText& id) {
    // Each child session is listed once, where it is first met. Within a turn the spawns come
    // before the calls.
    if (id && children_seen_.insert(*id).second) summary_.child_session_ids.emplace_back(*id);
  };
  for (const TraceSpawn& spawn : turn.subagent_spawns) child(spawn.child_session_id);
  for (const TraceStep& step : turn.llm_steps) {
    for (const TraceToolCall& call : step.tool_calls) child(call.child_session_id);
  }
  // A turn without an outcome leaves the previous one standing.
  if (turn.turn_outcome) s.last_turn_outcome = std::string(*turn.turn_outcome);
}

TraceSummary summarize_turns(const TraceSummary& base, std::span<const TraceTurn> turns) {
  SummaryTotals totals(base);
  for (const TraceTurn& turn : turns) totals.add(turn);
  return totals.current();
}

CompactTrace project_with(const BehaviorModel& model, const protocol::ClientIdentity& identity,
                          std::optional<int64_t> now_arg, std::optional<int64_t> seal,
                          const HeldTurns* held) {
  // Without a given instant the snapshot is taken at the latest one in the model, so the same log
  // gives the same trace at any time.
  const int64_t now = now_arg ? *now_arg : latest_timestamp(model);
  // Kept in a local because the projector refers to it until run() is done.
  const HashMap<uint64_t, int64_t> closing = turns_to_close(model, now, seal);

  CompactTrace out;
  out.session = session_header(model.session, identity);
  Projector projector(model, now, closing, held);
  out.turns = projector.run();
  // Only run() creates the settled copies, so they are fetched after it. The turns point into
  // them, and the trace has to own them.
  out.settled = projector.settled();
  TraceSummary base;
  if (model.session.session_title_chars) {
    base.session_title_tokens = token_estimate(*model.session.session_title_chars);
  }
  base.llm_model_last_used = model.session.llm_model_last_used;
  base.plan_mode_active = model.session.plan_mode_active;
  out.summary = summarize_turns(base, out.turns);
  out.snapshot_as_of = now;
  return out;
}

CompactTrace trace_with(std::span<const FoldRecord> records, std::optional<base::Uuid> session_id,
                        const protocol::ClientIdentity& identity, std::optional<int64_t> now,
                        std::optional<int64_t> seal) {
  // The model lives on the heap behind a shared pointer, so handing the pointer to the trace below
  // does not move the model and everything the turns borrowed stays valid.
  auto model = std::make_shared<const BehaviorModel>(fold(records, session_id));
  CompactTrace out = project_with(*model, identity, now, seal);
  out.model = std::move(model);
  return out;
}

CompactTrace trace_with(std::span<const session_log::LogEntry> entries,
                        std::optional<base::Uuid> session_id,
                        const protocol::ClientIdentity& identity, std::optional<int64_t> now,
                        std::optional<int64_t> seal) {
  auto model = std::make_shared<const BehaviorModel>(fold(entries, session_id));
  CompactTrace out = project_with(*model, identity, now, seal);
  out.model = std::move(model);
  return out;
}

}  // namespace brelm::trace
