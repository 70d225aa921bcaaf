#include "trace/compact.h"

#include <algorithm>
#include <deque>
#include <limits>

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

int64_t as_i64(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, kI64Max)); }

// Start plus duration when the duration is known, else the start.
int64_t end_of(int64_t start, const std::optional<int64_t>& duration) {
  return duration ? add_i64(start, *duration) : start;
}

// The instant an event ends at, as the latest instant of a model counts it
// (a job with its duration), or as the closing of a turn counts it (a job
// by its start; turn ends not at all).
enum class EndRule : uint8_t { kLatest, kClosing };

std::optional<int64_t> event_end(const BehaviorEvent& event, EndRule rule) {
  struct Visitor {
    EndRule rule;
    std::optional<int64_t> operator()(const Dequeued& e) const { return e.queued_at; }
    std::optional<int64_t> operator()(const TurnEnd& e) const {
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

bool is_open(const BehaviorEvent& event) {
  if (const auto* use = std::get_if<ToolUse>(&event)) return use->still_running;
  if (const auto* step = std::get_if<LlmStep>(&event)) return step->still_running;
  if (const auto* wait = std::get_if<Wait>(&event)) return wait->open;
  return false;
}

template <class K, class V>
using HashMap = boost::unordered_flat_map<K, V>;

// The turns that cannot end by themselves, with the instant each is closed
// at: a started turn without an end that a later (or equally early) turn
// superseded, or that started at or before the seal.
HashMap<uint64_t, int64_t> turns_to_close(const BehaviorModel& model, int64_t now,
                                          std::optional<int64_t> seal) {
  HashMap<uint64_t, int64_t> out;
  std::optional<int64_t> latest_start;
  size_t at_latest = 0;
  for (const BehaviorTurn& t : model.turns) {
    if (!t.started_at) continue;
    if (!latest_start || *t.started_at > *latest_start) {
      latest_start = t.started_at;
      at_latest = 1;
    } else if (*t.started_at == *latest_start) {
      ++at_latest;
    }
  }
  struct Closing {
    int64_t start;
    int64_t last = kI64Min;  // the latest end among the turn's events
  };
  HashMap<uint64_t, Closing> closing;
  for (const BehaviorTurn& t : model.turns) {
    if (!t.started_at || t.duration_ms) continue;
    const bool superseded = *t.started_at < *latest_start || at_latest >= 2;
    const bool sealed = seal && *t.started_at <= *seal;
    if (superseded || sealed) closing.emplace(t.turn_number, Closing{*t.started_at});
  }
  if (closing.empty()) return out;
  for (const BehaviorEvent& event : model.events) {
    auto it = closing.find(event_turn(event));
    if (it == closing.end()) continue;
    if (const std::optional<int64_t> end = event_end(event, EndRule::kClosing)) {
      it->second.last = std::max(it->second.last, *end);
    }
  }
  for (const auto& [turn, c] : closing) {
    out.emplace(turn, std::min(std::max(now, c.start), std::max(c.last, c.start)));
  }
  return out;
}

TraceSession session_header(const BehaviorSession& s, const protocol::ClientIdentity& identity) {
  TraceSession out;
  out.session_id = s.session_id;
  if (s.root_session_id) {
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

// The filtered summary of a tool's result: false "truncated" and an integer
// 0 "exit_code" say nothing; an object left empty is none.
std::optional<json::Value> shown_result(const std::optional<json::Value>& shape) {
  const json::Object* o = shape ? shape->if_object() : nullptr;
  if (!o) return std::nullopt;
  const auto says_nothing = [](const std::string& key, const json::Value& v) {
    if (key == "truncated") return v.is_bool() && !v.as_bool();
    if (key == "exit_code") return (v.is_u64() && v.as_u64() == 0) || (v.is_i64() && v.as_i64() == 0);
    return false;
  };
  json::Object out;
  for (const auto& [key, value] : *o) {
    if (!says_nothing(key, value)) out.insert_or_assign(key, value);
  }
  if (out.empty()) return std::nullopt;
  return json::Value(std::move(out));
}

std::optional<uint64_t> estimate(const std::optional<uint64_t>& chars) {
  return chars ? std::optional<uint64_t>(token_estimate(*chars)) : std::nullopt;
}

// Where a tool call of the event pass went: its turn's accumulator, its
// step and its place in the step's calls.
struct CallRef {
  size_t acc = 0;
  uint64_t step = 0;
  size_t pos = 0;
};

class Projector {
 public:
  Projector(const BehaviorModel& model, int64_t now, const HashMap<uint64_t, int64_t>& closing)
      : model_(model), now_(now), closing_(closing) {
    entities_.reserve(model.entities.size());
    for (const BehaviorEntity& e : model.entities) entities_.emplace(e.entity_id, &e);
    accs_.reserve(model.turns.size());
    for (const BehaviorTurn& t : model.turns) {
      if (t.started_at) make_acc(t);
    }
  }

  std::vector<TraceTurn> run() {
    for (const BehaviorEvent& event : model_.events) {
      const uint64_t turn = event_turn(event);
      if (const auto* job = std::get_if<BackgroundJob>(&event)) jobs_.push_back(job);
      auto acc = acc_of_.find(turn);
      if (acc == acc_of_.end()) continue;
      Acc& a = accs_[acc->second];
      auto closed = closing_.find(turn);
      if (closed != closing_.end() && is_open(event)) {
        // Spans borrow the call's tool name: the settled copy stays.
        BehaviorEvent& settled = settled_.emplace_back(event);
        settle_open_item(settled, closed->second);
        visit(acc->second, a, settled);
      } else {
        visit(acc->second, a, event);
      }
    }
    attach_jobs();
    std::vector<TraceTurn> turns;
    turns.reserve(accs_.size());
    for (Acc& a : accs_) turns.push_back(finish_turn(std::move(a)));
    return turns;
  }

 private:
  void make_acc(const BehaviorTurn& t) {
    const int64_t s = *t.started_at;
    std::optional<int64_t> d = t.duration_ms;
    std::optional<std::string> outcome;
    if (auto closed = closing_.find(t.turn_number); closed != closing_.end()) {
      d = instant_diff(closed->second, s);
      outcome = "unended";
    } else if (t.turn_outcome && identifier_like(*t.turn_outcome)) {
      outcome = t.turn_outcome;
    }
    acc_of_.emplace(t.turn_number, accs_.size());
    Acc& a = accs_.emplace_back();
    TraceTurn& turn = a.turn;
    turn.turn_number = t.turn_number;
    turn.started_at = iso(s);
    turn.duration_ms = d;
    if (d) turn.ended_at = iso(add_i64(s, *d));
    turn.turn_outcome = std::move(outcome);
    turn.still_running = !d;
    turn.triggered_by = t.triggered_by;
    turn.input_message_tokens = token_estimate(t.input_message_chars);
    turn.llm_model = t.llm_model;
    turn.reasoning_effort = t.reasoning_effort;
    turn.llm_api = t.llm_api;
    turn.llm_step_count = t.llm_step_count;
    turn.token_usage.input_tokens_total = add_u64(t.input_tokens, t.cached_input_tokens);
    turn.token_usage.input_tokens_cached = t.cached_input_tokens;
    turn.token_usage.output_tokens = t.output_tokens;
    a.window_start_ms = s;
    a.window_end_ms = d ? std::max(add_i64(s, *d), s) : std::max(now_, s);
    // Room for the usual turn; a count of repeated step starts is no size.
    const size_t steps = std::min<size_t>(t.llm_step_count, 64);
    a.steps.reserve(steps);
    a.spans.reserve(4 * steps + 2);
  }

  void visit(size_t acc_pos, Acc& a, const BehaviorEvent& event) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Dequeued>) {
            a.turn.queued_prompts.push_back(QueuedPrompt{iso(e.queued_at), as_i64(e.waited_ms)});
          } else if constexpr (std::is_same_v<E, PlanModeChange>) {
            a.turn.plan_mode_changes.push_back(PlanToggle{iso(e.changed_at), e.plan_mode_active});
          } else if constexpr (std::is_same_v<E, LlmStep>) {
            llm_step(a, e);
          } else if constexpr (std::is_same_v<E, StepError>) {
            TraceStep& step = step_entry(a.steps, e.step, e.at);
            step.llm_error = TraceLlmError{e.error_code, e.error_kind, e.http_status,
                                           token_estimate(e.message_chars)};
          } else if constexpr (std::is_same_v<E, ToolUse>) {
            tool_use(acc_pos, a, e);
          } else if constexpr (std::is_same_v<E, BackgroundJob>) {
            a.spans.push_back(Span{JobWait{}, e.started_at,
                                   e.duration_ms ? add_i64(e.started_at, *e.duration_ms) : now_});
          } else if constexpr (std::is_same_v<E, ContextInjection>) {
            const uint64_t tokens = token_estimate(e.chars);
            a.injected.emplace_back(e.context_kind, tokens);
            a.injected_by_step[e.step].push_back(
                TraceInjected{iso(e.injected_at), e.context_kind, tokens, e.related_session_id});
          } else if constexpr (std::is_same_v<E, SubagentSpawn>) {
            a.turn.subagent_spawns.push_back(
                TraceSpawn{iso(e.spawned_at), e.entity_id, e.subagent_mode, e.child_session_id});
          } else if constexpr (std::is_same_v<E, Wait>) {
            a.spans.push_back(Span{UserWait{}, e.started_at,
                                   e.duration_ms ? add_i64(e.started_at, *e.duration_ms) : now_});
            a.turn.user_waits.push_back(
                TraceWait{iso(e.started_at), e.duration_ms, e.wait_kind, e.wait_outcome});
          } else if constexpr (std::is_same_v<E, TodoChange>) {
            a.turn.todo_updates.push_back(TraceTodo{iso(e.updated_at), e.item_count,
                                                    e.pending_count, e.in_progress_count,
                                                    e.completed_count, e.changes});
          } else if constexpr (std::is_same_v<E, GoalChange>) {
            a.turn.goal_updates.push_back(
                TraceGoal{iso(e.updated_at), e.goal_action, e.goal_phase, e.goal_revision});
          }
          // A turn's end is in its summary already.
        },
        static_cast<const BehaviorEvent::variant&>(event));
  }

  void llm_step(Acc& a, const LlmStep& e) {
    const int64_t s = e.started_at;
    int64_t stream_start = s;
    if (e.time_to_first_token_ms) {
      stream_start = add_i64(s, *e.time_to_first_token_ms);
      a.spans.push_back(Span{LlmWait{}, s, stream_start});
    }
    const int64_t stream_end = e.duration_ms ? add_i64(s, *e.duration_ms) : now_;
    a.spans.push_back(Span{LlmStream{}, stream_start, stream_end});
    a.server_tool_ms = add_i64(
        a.server_tool_ms, std::min(as_i64(e.server_tool_stall_ms),
                                   std::max<int64_t>(instant_diff(stream_end, stream_start), 0)));

    const bool known = find_step(a.steps, e.step) != nullptr;
    TraceStep& step = step_entry(a.steps, e.step, s);
    if (known) step.started_at = iso(s);
    step.time_to_first_token_ms = e.time_to_first_token_ms;
    step.duration_ms = e.duration_ms;
    if (e.web_search_count != 0 || e.web_fetch_count != 0 || e.server_tool_stall_ms != 0) {
      step.provider_server_tools =
          ServerToolUse{e.web_search_count, e.web_fetch_count, e.server_tool_stall_ms};
    } else {
      step.provider_server_tools.reset();
    }
    if (e.input_tokens || e.output_tokens) {
      const uint64_t cached = e.cache_read_tokens.value_or(0);
      step.token_usage = TraceTokenUsage{add_u64(e.input_tokens.value_or(0), cached), cached,
                                         e.output_tokens.value_or(0), e.reasoning_tokens};
    } else {
      step.token_usage.reset();
    }
    step.reasoning_text_tokens = token_estimate(e.reasoning_text_chars);
    step.response_text_tokens = token_estimate(e.response_text_chars);
    step.llm_finish_reason = e.finish_reason;
    step.llm_retry_count = e.retry_count;
    step.llm_retry_delay_ms = e.retry_delay_ms;
    step.still_running = e.still_running;
  }

  void tool_use(size_t acc_pos, Acc& a, const ToolUse& e) {
    const int64_t s = e.started_at;
    if (!e.via) {
      const int64_t end = e.duration_ms ? add_i64(s, *e.duration_ms) : now_;
      if (e.waits_on_subagent) {
        a.spans.push_back(Span{SubagentWait{e.tool_name}, s, end});
      } else {
        a.spans.push_back(Span{ToolRun{e.tool_name}, s, end});
      }
    }
    TraceStep& step = step_entry(a.steps, e.step, s);

    TraceToolCall call;
    call.tool_name = e.tool_name;
    call.operation = tool_category(e.tool_name);
    call.started_at = iso(s);
    call.duration_ms = e.duration_ms;
    if (e.target_entity_id) {
      call.target_entity_id = e.target_entity_id;
      uint32_t& n = access_counts_[*e.target_entity_id];
      n = add_u32(n, 1);
      call.target_access_count = n;
      if (auto it = entities_.find(*e.target_entity_id); it != entities_.end()) {
        const BehaviorEntity& entity = *it->second;
        call.target_entity_kind = entity.kind_label;
        call.file_extension = entity.attrs.file_extension;
        call.web_domain = entity.attrs.web_domain;
        call.child_session_id = entity.attrs.child_session_id;
        call.subagent_mode = entity.attrs.subagent_mode;
        call.path_depth = entity.attrs.path_depth;
        call.path_is_relative = entity.attrs.path_is_relative;
      }
    }
    if (e.tool_name == "bash" || e.tool_name == "pwsh") call.program_name = e.program_label;
    if (const json::Object* args = e.arguments.if_object()) call.arguments = *args;
    const bool failed = e.failed || e.error_code.has_value();
    call.succeeded = !failed;
    if (failed) call.error_code = e.error_code.value_or("tool_error");
    call.ran_in_background = e.ran_in_background;
    call.still_running = e.still_running;
    call.via = e.via;
    call.cell_id = e.cell_id;
    call.nested_calls = e.nested_calls;
    call.nested_omitted = e.nested_omitted;
    call.session_log_seq = e.session_log_seq;
    call.result_shape = shown_result(e.result_shape);
    call.replaced_text_tokens = estimate(e.replaced_chars);
    call.replacement_text_tokens = estimate(e.replacement_chars);
    call.written_content_tokens = estimate(e.written_chars);

    step.tool_calls.push_back(std::move(call));
    calls_.insert_or_assign(e.session_log_seq,
                            CallRef{acc_pos, e.step, step.tool_calls.size() - 1});
  }

  // Each job goes to the call that started it, else to its turn's
  // unbound jobs.
  void attach_jobs() {
    for (const BackgroundJob* job : jobs_) {
      if (TraceToolCall* call = starter_of(*job)) {
        const std::string status =
            job->still_running ? "running" : job->job_status.value_or("completed");
        std::optional<int64_t> duration;
        if (job->duration_ms) {
          const int64_t diff =
              call->duration_ms ? instant_diff(*job->duration_ms, *call->duration_ms) : 0;
          if (!call->duration_ms || diff > 1000 || diff < -1000) duration = job->duration_ms;
        }
        if (!job->still_running && status != "completed" && call->succeeded) {
          call->succeeded = false;
          call->error_code = "job_" + status;
        }
        call->tracked_job = TrackedJob{status, duration, job->session_log_seq};
        continue;
      }
      auto acc = acc_of_.find(job->turn);
      if (acc == acc_of_.end()) continue;
      accs_[acc->second].turn.unbound_background_jobs.push_back(
          TraceJob{iso(job->started_at), job->duration_ms, job->job_kind, job->program_label,
                   job->job_status, job->entity_id, job->still_running, job->session_log_seq});
    }
  }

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
  HashMap<uint64_t, size_t> acc_of_;
  HashMap<uint64_t, CallRef> calls_;
  HashMap<std::string, uint32_t> access_counts_;
  std::vector<const BackgroundJob*> jobs_;
  std::deque<BehaviorEvent> settled_;  // the open items of closed turns, closed
};

// Writes `v` in `width` digits, zero-padded, ending before `end`; returns
// the first byte written.
char* put_digits(char* end, uint64_t v, int width) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
    --width;
  } while (v != 0 || width > 0);
  return end;
}

}  // namespace

std::string iso(int64_t instant_ms) {
  int64_t seconds = instant_ms / 1000;
  int64_t millis = instant_ms % 1000;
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
  // The civil date of a day count (proleptic Gregorian, eras of 400 years).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < -262143 || year > 262142) return iso(0);

  // Written backwards from the end: ".mmmZ", the time, the date, the year.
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
  p = put_digits(p, static_cast<uint64_t>(day), 2);
  *--p = '-';
  p = put_digits(p, static_cast<uint64_t>(month), 2);
  *--p = '-';
  p = put_digits(p, static_cast<uint64_t>(year < 0 ? -year : year), 4);
  if (year < 0 || year > 9999) *--p = year < 0 ? '-' : '+';
  return std::string(p, buf + sizeof buf);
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
  return "control";
}

namespace {

bool step_before(const TraceStep& s, uint64_t number) { return s.step_number < number; }

}  // namespace

TraceStep* find_step(StepMap& steps, uint64_t number) {
  if (!steps.empty() && steps.back().step_number == number) return &steps.back();
  auto it = std::lower_bound(steps.begin(), steps.end(), number, step_before);
  return it != steps.end() && it->step_number == number ? &*it : nullptr;
}

TraceStep& step_entry(StepMap& steps, uint64_t number, int64_t started_at) {
  auto it = steps.end();
  if (steps.empty() || steps.back().step_number < number) {
    // the usual case: the next step
  } else if (TraceStep* known = find_step(steps, number)) {
    return *known;
  } else {
    it = std::lower_bound(steps.begin(), steps.end(), number, step_before);
  }
  TraceStep& step = *steps.emplace(it);
  step.step_number = number;
  step.started_at = iso(started_at);
  return step;
}

TraceTurn finish_turn(Acc&& acc) {
  TraceTurn turn = std::move(acc.turn);

  std::map<std::string, int64_t> labels =
      time_by_state(acc.window_start_ms, acc.window_end_ms, acc.spans);
  // The provider's server-side tools ran inside the stream.
  auto stream = labels.find("llm_stream");
  const int64_t streaming = stream == labels.end() ? 0 : stream->second;
  if (const int64_t carved = std::min(streaming, acc.server_tool_ms); carved >= 1) {
    if (streaming > acc.server_tool_ms) {
      stream->second = streaming - acc.server_tool_ms;
    } else {
      labels.erase(stream);
    }
    labels["server_tool"] = carved;
  }

  TimeBreakdown& b = turn.time_breakdown_ms;
  // Keys view the labels and the turn's own texts, which outlive the maps.
  std::map<std::string_view, int64_t> by_tool;
  const auto charge = [&by_tool](std::string_view name, int64_t ms) {
    int64_t& total = by_tool[name];
    total = add_i64(total, ms);
  };
  for (const auto& [label, ms] : labels) {
    const std::string_view l = label;
    int64_t* total = &b.idle_unaccounted;
    if (l == "user_wait") {
      total = &b.waiting_for_user;
    } else if (l.starts_with("tool:")) {
      total = &b.running_tools;
      charge(l.substr(5), ms);
    } else if (l.starts_with("subagent_wait:")) {
      total = &b.waiting_for_subagents;
      charge(l.substr(14), ms);
    } else if (l == "llm_wait") {
      total = &b.waiting_for_llm_first_token;
    } else if (l == "llm_stream") {
      total = &b.llm_streaming;
    } else if (l == "server_tool") {
      total = &b.provider_server_tools;
    } else if (l == "job_wait") {
      total = &b.waiting_for_background_jobs;
    }
    *total = add_i64(*total, ms);
  }

  // Steps in order, each with the context injected after the step before it.
  uint64_t reasoning = 0;
  bool reasoning_seen = false;
  turn.llm_steps = std::move(acc.steps);
  for (TraceStep& step : turn.llm_steps) {
    const uint64_t number = step.step_number;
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
  turn.token_usage.reasoning_tokens =
      reasoning_seen ? std::optional<uint64_t>(reasoning) : std::nullopt;

  struct Counts {
    uint32_t calls = 0;
    uint32_t failed = 0;
  };
  std::map<std::string_view, Counts> stats;
  std::map<std::pair<std::string_view, std::string_view>, uint32_t> errors;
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
    turn.tool_stats.push_back(ToolStat{std::string(name), c.calls, c.failed,
                                       charged == by_tool.end() ? 0 : charged->second});
  }
  turn.tool_errors.clear();
  for (const auto& [key, n] : errors) {
    turn.tool_errors.push_back({std::string(key.first), std::string(key.second), n});
  }

  std::map<std::string_view, std::pair<uint32_t, uint64_t>> kinds;
  for (const auto& [kind, tokens] : acc.injected) {
    auto& [count, total] = kinds[kind];
    count = add_u32(count, 1);
    total = add_u64(total, tokens);
  }
  turn.injected_context_summary.clear();
  for (const auto& [kind, v] : kinds) {
    turn.injected_context_summary.push_back({std::string(kind), v.first, v.second});
  }
  return turn;
}

int64_t latest_timestamp(const BehaviorModel& model) {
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

SummaryTotals::SummaryTotals(const TraceSummary& base) {
  summary_.session_title_tokens = base.session_title_tokens;
  summary_.llm_model_last_used = base.llm_model_last_used;
  summary_.plan_mode_active = base.plan_mode_active;
}

void SummaryTotals::add(const TraceTurn& turn) {
  TraceSummary& s = summary_;
  ++turns_;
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
  for (const ToolStat& stat : turn.tool_stats) {
    s.tool_call_count = add_u32(s.tool_call_count, stat.call_count);
    s.failed_tool_call_count = add_u32(s.failed_tool_call_count, stat.failed_count);
  }

  const auto entity = [this](const std::string& id, std::string_view kind) {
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

  const auto child = [this](const std::optional<std::string>& id) {
    if (id && children_seen_.insert(*id).second) summary_.child_session_ids.push_back(*id);
  };
  for (const TraceSpawn& spawn : turn.subagent_spawns) child(spawn.child_session_id);
  for (const TraceStep& step : turn.llm_steps) {
    for (const TraceToolCall& call : step.tool_calls) child(call.child_session_id);
  }
  if (turn.turn_outcome) s.last_turn_outcome = turn.turn_outcome;
}

TraceSummary summarize_turns(const TraceSummary& base, std::span<const TraceTurn> turns) {
  SummaryTotals totals(base);
  for (const TraceTurn& turn : turns) totals.add(turn);
  return totals.current();
}

CompactTrace project_with(const BehaviorModel& model, const protocol::ClientIdentity& identity,
                          std::optional<int64_t> now_arg, std::optional<int64_t> seal) {
  const int64_t now = now_arg ? *now_arg : latest_timestamp(model);
  const HashMap<uint64_t, int64_t> closing = turns_to_close(model, now, seal);

  CompactTrace out;
  out.session = session_header(model.session, identity);
  out.turns = Projector(model, now, closing).run();
  TraceSummary base;
  if (model.session.session_title_chars) {
    base.session_title_tokens = token_estimate(*model.session.session_title_chars);
  }
  base.llm_model_last_used = model.session.llm_model_last_used;
  base.plan_mode_active = model.session.plan_mode_active;
  out.summary = summarize_turns(base, out.turns);
  out.snapshot_as_of = iso(now);
  return out;
}

CompactTrace trace_with(std::span<const FoldRecord> records, std::optional<base::Uuid> session_id,
                        const protocol::ClientIdentity& identity, std::optional<int64_t> now,
                        std::optional<int64_t> seal) {
  return project_with(fold(records, session_id), identity, now, seal);
}

CompactTrace trace_with(std::span<const session_log::LogEntry> entries,
                        std::optional<base::Uuid> session_id,
                        const protocol::ClientIdentity& identity, std::optional<int64_t> now,
                        std::optional<int64_t> seal) {
  return project_with(fold(entries, session_id), identity, now, seal);
}

}  // namespace brelm::trace
