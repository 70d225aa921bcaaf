// The fold's driver, its shared helpers, and the handlers of the
// conversation records (turns, steps, messages) and of the bookkeeping
// records (waits, todos, goals, usage, step errors, plan mode, settings,
// queued prompts). The tool records are handled in fold_tools.cc.
#include "trace/fold.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "trace/internal/fold_state.h"

namespace brelm::trace {

namespace fold_internal {

// Clamps before the cast, so 2^63 becomes 2^63 - 1 instead of turning negative.
int64_t saturated(uint64_t value) {
  return static_cast<int64_t>(
      std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// The builtin returns true on overflow, and the maximum then stands in for the wrapped sum: the
// maximum plus 1 is the maximum again, not 0. A sum that has reached the top stays there.
uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

uint32_t inc_sat(uint32_t a) { return a == std::numeric_limits<uint32_t>::max() ? a : a + 1; }

// Finds the tally of a turn or makes it. Neighbouring records often share a turn, so the last
// tally is tried before the map. A usage or step record may make the entry without any TurnStart,
// which is why readers must test started_at. The cached pointer holds only while its entry is not
// erased.
TurnTally& turn_tally(FoldState& s, uint64_t turn) {
  if (s.last_tally && s.last_tally->turn.turn_number == turn) return *s.last_tally;
  auto [it, inserted] = s.turns.try_emplace(turn);
  if (inserted) it->second.turn.turn_number = turn;
  s.last_tally = &it->second;  // map nodes stay where they are
  return it->second;
}

// Hands out an index rather than a pointer, because growth of the vector moves the events. The
// index stays right as long as events are only appended, never removed or reordered.
size_t push_event(FoldState& s, BehaviorEvent event) {
  s.model.events.push_back(std::move(event));
  return s.model.events.size() - 1;
}

// Files the position under its turn as well, so that TurnEnd can settle whatever no other record
// has closed by then.
size_t push_open_event(FoldState& s, uint64_t turn, BehaviorEvent event) {
  const size_t pos = push_event(s, std::move(event));
  s.opened_in_turn[turn].push_back(pos);
  return pos;
}

// The turn for an event whose record names none: the open turn, or else the one expected next.
// After turn 4 has ended this gives 5. That number is an assumption, which TurnStart corrects when
// the real one differs.
uint64_t event_turn(const FoldState& s) {
  if (s.turn_open) return s.current_turn;
  return s.current_turn == std::numeric_limits<uint64_t>::max() ? s.current_turn
                                                                 : s.current_turn + 1;
}

// Between turns the position is also kept in between_turns, so that the next TurnStart can write
// its number into the event. An open event is filed under the same assumed turn.
size_t push_turn_event(FoldState& s, BehaviorEvent event, bool open) {
  const uint64_t turn = event_turn(s);
  const size_t pos = open ? push_open_event(s, turn, std::move(event)) : push_event(s, std::move(event));
  if (!s.turn_open) s.between_turns.push_back(pos);
  return pos;
}

// Returns the position of the entity with this kind and key, adding it on first sight. For a known
// entity the passed attrs and first_seen_at are dropped, so the first sighting decides both.
// Numbers run per kind and are padded to two digits: the third of the first kind is f03, the
// twelfth f12.
size_t intern_entity(FoldState& s, EntKind kind, std::string_view key, int64_t first_seen_at,
                     EntityAttrs attrs) {
  if (auto it = s.entity_index.find(std::pair(kind, key)); it != s.entity_index.end()) {
    return it->second;
  }
  uint32_t& n = s.kind_counters[static_cast<size_t>(kind)];
  n = inc_sat(n);
  // Indexed by the value of the kind, so the order here must follow the order of EntKind.
  static constexpr std::string_view kPrefixes[kEntKindCount] = {"f", "s", "w", "sh", "a"};
  std::string id(kPrefixes[static_cast<size_t>(kind)]);
  if (kind == EntKind::kShell) {
    id += "01";  // every shell use is keyed to the one entity
  } else {
    if (n < 10) id += '0';
    id += std::to_string(n);
  }
  s.model.entities.push_back(BehaviorEntity{std::move(id), std::string(ent_kind_label(kind)),
                                            std::move(attrs), first_seen_at});
  const size_t pos = s.model.entities.size() - 1;
  s.entity_index.emplace(std::pair(kind, key), pos);
  return pos;
}

namespace {

// Null when the step was never started, which callers take as nothing to do. The pointer goes into
// the events vector, so it must not be used after another event is pushed.
LlmStep* step_event(FoldState& s, uint64_t turn, uint64_t step) {
  auto it = s.open_steps.find(std::pair(turn, step));
  if (it == s.open_steps.end()) return nullptr;
  return std::get_if<LlmStep>(&s.model.events[it->second]);
}

// The first duration stands: a step that StreamEnd has closed at 800 ms keeps 800 when its StepEnd
// comes at 1000 ms. A null step is accepted, so the result of step_event can be passed on
// directly.
void close_step(LlmStep* step, int64_t instant) {
  if (!step || step->duration_ms) return;
  step->duration_ms = instant_diff(instant, step->started_at);
  step->still_running = false;
}

}  // namespace

// Closes the one step given, or without a number each step started in the turn. Closed steps stay
// in open_steps, so a usage record that comes after the end still finds its step.
void close_open_steps(FoldState& s, uint64_t turn, std::optional<uint64_t> step, int64_t instant) {
  if (step) {
    close_step(step_event(s, turn, *step), instant);
    return;
  }
  auto it = s.steps_of_turn.find(turn);
  if (it == s.steps_of_turn.end()) return;
  for (uint64_t n : it->second) close_step(step_event(s, turn, n), instant);
}

// Settles a wait once: its key is erased, so a second settlement of it finds nothing and returns.
// A settlement without an outcome still ends the wait but leaves wait_outcome empty.
void settle_wait(FoldState& s, WaitKey key, std::optional<std::string_view> outcome,
                 int64_t instant) {
  auto it = s.open_waits.find(key);
  if (it == s.open_waits.end()) return;
  // Read before the erase, which invalidates the iterator.
  const size_t pos = it->second.event;
  s.open_waits.erase(it);
  if (auto* wait = std::get_if<Wait>(&s.model.events[pos])) {
    wait->duration_ms = instant_diff(instant, wait->started_at);
    wait->wait_outcome = outcome ? std::optional<std::string>(*outcome) : std::nullopt;
    wait->open = false;
  }
}

namespace {

// If a key is opened again before it was settled, the newer wait takes its place. The older one
// can no longer be settled by key, but its position is still filed under its turn for TurnEnd.
void open_wait(FoldState& s, WaitKey key, std::string_view kind,
               std::optional<std::string_view> related, int64_t instant) {
  Wait wait;
  wait.turn = event_turn(s);
  wait.started_at = instant;
  wait.wait_kind = kind;
  const size_t pos = push_turn_event(s, std::move(wait), true);
  s.open_waits.insert_or_assign(key, OpenWait{pos, related});
}

std::optional<std::string_view> outcome_label(std::optional<WaitOutcome> outcome) {
  if (!outcome) return std::nullopt;
  return label(*outcome);
}

// The trigger a message's source gives its turn; none leaves it undecided.
std::optional<std::string_view> source_trigger(std::string_view kind) {
  if (kind == "goal") return "goal_continuation";
  if (kind == "job-notice") return "job_notice";
  if (kind == "agent-message") return "agent_message";
  if (kind == "subagent-settled") return "subagent_settled";
  return std::nullopt;
}

// Writes one change in short form: "+t3:pending" for a new item, "-t3" for a removed one,
// "t2:pending>completed" for a new status. A zero sign writes no sign.
std::string todo_change(char sign, uint32_t id, std::optional<TodoStatus> before,
                        std::optional<TodoStatus> after) {
  std::string text;
  if (sign) text += sign;
  text += 't';
  text += std::to_string(id);
  if (before && after) {
    text += ':';
    text += label(*before);
    text += '>';
    text += label(*after);
  } else if (after) {
    text += ':';
    text += label(*after);
  }
  return text;
}

// The handlers, one per reduced kind, for one record.
struct Folder {
  // The state outlives the Folder, which is made anew for each record and keeps nothing between
  // records itself.
  FoldState& s;
  const FoldRecord& r;

  int64_t now() const { return r.at_ms; }
  // Reads what SessionInit has stored, so the answer holds only for records that follow the
  // session_init in the log.
  bool subagent_session() const { return s.model.session.session_origin == "subagent"; }

  void operator()(const reduced::TurnStart& t) {
    // What came between the turns joins this one.
    for (size_t pos : s.between_turns) {
      // The generic lambda is compiled for each alternative of the variant, so every event type
      // needs a `turn` member that takes the number.
      std::visit([&t](auto& e) { e.turn = t.turn; },
                 static_cast<BehaviorEvent::variant&>(s.model.events[pos]));
    }
    s.between_turns.clear();
    // Open events of the gap were filed under the assumed turn. If turn 4 ended and turn 7 starts,
    // they lie under 5 and are moved to 7, or the end of turn 7 would not settle them. event_turn
    // must be asked before current_turn and turn_open change below.
    if (const uint64_t assumed = event_turn(s); !s.turn_open && assumed != t.turn) {
      if (auto it = s.opened_in_turn.find(assumed); it != s.opened_in_turn.end()) {
        // Moved out and erased before operator[] may add a key, since an insert can invalidate the
        // iterator of a hash map.
        std::vector<size_t> opened = std::move(it->second);
        s.opened_in_turn.erase(it);
        auto& into = s.opened_in_turn[t.turn];
        into.insert(into.end(), opened.begin(), opened.end());
      }
    }
    s.current_turn = t.turn;
    s.turn_open = true;
    BehaviorTurn& turn = turn_tally(s, t.turn).turn;
    turn.started_at = now();
    s.model.last_started_turn = t.turn;
    // The settings are copied at the start, so a model selection in the middle of a turn shows
    // from the next turn on.
    turn.llm_model = s.current_llm_model;
    turn.reasoning_effort = s.current_reasoning_effort;
    turn.llm_api = s.current_llm_api;
  }

  void operator()(const reduced::TurnEnd& t) {
    BehaviorTurn& turn = turn_tally(s, t.turn).turn;
    // An end without a start gives 0, not an empty duration. A set duration also marks the turn as
    // ended, which decide_trigger relies on for queued prompts.
    turn.duration_ms = turn.started_at ? instant_diff(now(), *turn.started_at) : 0;
    turn.turn_outcome =
        t.reason.empty() ? std::nullopt : std::optional<std::string>(t.reason);
    // Steps go first through close_step, which keeps a duration they already have. The positions
    // filed for the turn, steps among them, are then settled one by one.
    close_open_steps(s, t.turn, std::nullopt, now());
    if (auto it = s.opened_in_turn.find(t.turn); it != s.opened_in_turn.end()) {
      for (size_t pos : it->second) settle_open_item(s.model.events[pos], now());
      s.opened_in_turn.erase(it);
    }
    const auto& events = s.model.events;
    // Settling above changed only the events, so the lookup tables still hold entries for finished
    // items. They are dropped by looking at the event itself; calls and waits that are still open,
    // whatever their turn, keep their entry.
    boost::unordered::erase_if(s.open_tool_calls, [&events](const auto& entry) {
      const auto* use = std::get_if<ToolUse>(&events[entry.second.event]);
      return !(use && use->still_running);
    });
    boost::unordered::erase_if(s.open_waits, [&events](const auto& entry) {
      const auto* wait = std::get_if<Wait>(&events[entry.second.event]);
      return !(wait && wait->open);
    });
    s.turn_open = false;
    push_event(s, trace::TurnEnd{t.turn, turn.started_at, turn.duration_ms, turn.turn_outcome});
  }

  void operator()(const reduced::StepStart& t) {
    LlmStep step;
    step.turn = t.turn;
    step.step = t.step;
    step.started_at = now();
    const size_t pos = push_open_event(s, t.turn, std::move(step));
    // `second` is true only for a new key. A step started twice is listed once in steps_of_turn,
    // and its key then leads to the newer event, while llm_step_count counts both starts.
    if (s.open_steps.insert_or_assign(std::pair(t.turn, t.step), pos).second) {
      s.steps_of_turn[t.turn].push_back(t.step);
    }
    BehaviorTurn& turn = turn_tally(s, t.turn).turn;
    turn.llm_step_count = inc_sat(turn.llm_step_count);
  }

  void operator()(const reduced::StepEnd& t) {
    LlmStep* step = step_event(s, t.turn, t.step);
    if (!step) return;
    // Written before close_step and apart from it, so a step already closed by its stream end
    // still gets its finish reason.
    step->finish_reason =
        t.finish_reason.empty() ? std::nullopt : std::optional<std::string>(t.finish_reason);
    close_step(step, now());
  }

  void operator()(const reduced::FirstToken& t) {
    if (LlmStep* step = step_event(s, t.turn, t.step)) {
      // Uses the instant carried in the record, not the time at which the record was logged.
      step->time_to_first_token_ms = instant_diff(t.at, step->started_at);
    }
  }

  // Unlike close_step this overwrites an existing duration. The end of the stream thus decides in
  // either order: a StepEnd at 1000 ms followed by a stream end at 800 ms leaves 800.
  void operator()(const reduced::StreamEnd& t) {
    if (LlmStep* step = step_event(s, t.turn, t.step)) {
      step->duration_ms = instant_diff(t.at, step->started_at);
      step->server_tool_stall_ms = t.server_tool_stall_ms;
      step->still_running = false;
    }
  }

  // Delays add up over the retries of a step: waits of 500 and 1000 ms give a count of 2 and a
  // delay of 1500.
  void operator()(const reduced::LlmRetry& t) {
    if (LlmStep* step = step_event(s, t.turn, t.step)) {
      step->retry_count = inc_sat(step->retry_count);
      step->retry_delay_ms = add_sat(step->retry_delay_ms, t.delay_ms);
    }
  }

  void operator()(const reduced::Message& m) {
    // Must run before the early return below, as an injected message can be what began the turn.
    decide_trigger(m);
    if (m.ids) {
      if (!m.ids->model.empty()) s.model.session.llm_model_last_used = m.ids->model;
      if (!m.ids->provider.empty()) s.model.session.llm_provider = m.ids->provider;
    }
    // A message with a source is injected context. Its characters are counted in the injection
    // alone, and the return keeps them out of the turn's input and the step's text.
    if (!m.source_kind.empty()) {
      ContextInjection injected;
      injected.turn = m.turn;
      injected.step = m.step;
      injected.injected_at = now();
      injected.context_kind = m.source_kind;
      if (m.has_related) injected.related_session_id = m.related.to_string();
      injected.chars = m.text_chars;
      push_event(s, std::move(injected));
      return;
    }
    LlmStep* step = step_event(s, m.turn, m.step);
    // Assistant text needs a known step and is dropped without one. User text goes to the turn,
    // whether or not the step is known.
    if (m.text_blocks > 0) {
      if (step && m.speaker == reduced::Speaker::kAssistant) {
        step->response_text_chars = add_sat(step->response_text_chars, m.text_chars);
      } else if (m.speaker == reduced::Speaker::kUser) {
        BehaviorTurn& turn = turn_tally(s, m.turn).turn;
        turn.input_message_chars = add_sat(turn.input_message_chars, m.text_chars);
      }
    }
    if (step) step->reasoning_text_chars = add_sat(step->reasoning_text_chars, m.reasoning_chars);
  }

  // What began the turn, told by its first user message at step 0.
  void decide_trigger(const reduced::Message& m) {
    if (m.speaker != reduced::Speaker::kUser || m.step != 0) return;
    auto it = s.turns.find(m.turn);
    if (it == s.turns.end()) return;
    TurnTally& tally = it->second;
    // Without a TurnStart there is nothing to decide. A source that source_trigger does not know
    // leaves the flag unset, so a later user message at step 0 may still decide.
    if (!tally.turn.started_at || tally.trigger_decided) return;
    std::optional<std::string_view> trigger;
    if (!m.source_kind.empty()) {
      trigger = source_trigger(m.source_kind);
    } else if (!m.ids || !m.ids->rpc_id) {
      if (subagent_session()) {
        trigger = "parent_agent";
      } else {
        // No source and no rpc id outside a subagent session: the trigger stays empty, but the
        // matter is closed, so a later message cannot set it.
        tally.trigger_decided = true;
      }
    } else {
      trigger = subagent_session() ? "user_to_subagent" : "user";
      // The rpc id is looked up among the queued item ids. The prompt counts as queued only if it
      // was pushed during a turn that has since ended; one pushed while no turn was open stays
      // "user" or "user_to_subagent". Pushed at 10000 in turn 1 with turn 2 starting at 12500, it
      // waited 2500 ms.
      auto queued = s.queued_prompts.find(*m.ids->rpc_id);
      if (queued != s.queued_prompts.end() && queued->second.turn) {
        auto then = s.turns.find(*queued->second.turn);
        if (then != s.turns.end() && then->second.turn.duration_ms) {
          const int64_t waited = instant_diff(*tally.turn.started_at, queued->second.queued_at);
          // A negative wait would become a huge number in the unsigned cast, so it is raised to 0
          // first.
          push_event(s, Dequeued{m.turn, queued->second.queued_at,
                                 static_cast<uint64_t>(std::max<int64_t>(waited, 0))});
          trigger = "queued_prompt";
        }
      }
    }
    if (trigger) {
      tally.turn.triggered_by = std::string(*trigger);
      tally.trigger_decided = true;
    }
  }

  void operator()(const Boxed<reduced::ToolCall>& c) { fold_tool_call(s, *c, r.seq, now()); }
  void operator()(const Boxed<reduced::ToolResult>& t) { fold_tool_result(s, *t, now()); }
  void operator()(const Boxed<reduced::CodeCell>& c) { fold_code_cell(s, *c, r.seq, now()); }
  void operator()(const Boxed<reduced::JobStarted>& j) { fold_job_started(s, *j, r.seq, now()); }
  void operator()(const reduced::JobFinished& j) { fold_job_finished(s, j, now()); }
  void operator()(const Boxed<reduced::SubagentCatalog>& c) {
    fold_subagent_catalog(s, *c, now());
  }

  void operator()(const reduced::UserQuestion& q) {
    // The letter in the key keeps the two sorts of wait apart, so a question and an approval with
    // equal ids do not settle each other.
    open_wait(s, WaitKey('q', q.question_id), "question", std::nullopt, now());
  }
  void operator()(const reduced::UserQuestionSettled& q) {
    settle_wait(s, WaitKey('q', q.question_id), outcome_label(q.outcome), now());
  }
  void operator()(const reduced::ApprovalRequest& a) {
    open_wait(s, WaitKey('a', a.approval_id), "approval", std::string_view(a.tool_name), now());
  }
  void operator()(const reduced::ApprovalRequestSettled& a) {
    settle_wait(s, WaitKey('a', a.approval_id), outcome_label(a.outcome), now());
  }

  // Each item keeps its id while its content and its place among items of
  // equal content stay; the event tells what changed.
  void operator()(const reduced::TodoUpdate& t) {
    HashMap<std::string_view, uint32_t> seen;
    std::vector<std::pair<uint32_t, TodoStatus>> next;
    next.reserve(t.items.size());
    uint32_t counts[3] = {0, 0, 0};
    for (const reduced::TodoItem& item : t.items) {
      // Numbers equal contents within this update: x, x, y give the keys (x,0), (x,1), (y,0).
      // Taking away one of several equal items therefore removes the id of the last occurrence.
      const uint32_t k = seen[item.content]++;
      auto [it, inserted] = s.todo_ids.try_emplace(std::pair(std::string_view(item.content), k));
      // Entries are not removed when an item disappears, so an item that comes back gets its old
      // id and shows as "+" under it.
      if (inserted) {
        s.todo_id_counter = inc_sat(s.todo_id_counter);
        it->second = s.todo_id_counter;
      }
      // kOther has no slot in counts, so such an item shows in item_count but in none of the three
      // status counts.
      if (item.status != TodoStatus::kOther) {
        uint32_t& n = counts[static_cast<size_t>(item.status)];
        n = inc_sat(n);
      }
      next.emplace_back(it->second, item.status);
    }
    // The merge below needs both lists in ascending id order; the stored one was sorted here by
    // the previous update.
    std::sort(next.begin(), next.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Keys within one update are distinct, so ids can repeat only once the id counter is stuck at
    // its maximum. The merge expects each id once per list.
    next.erase(std::unique(next.begin(), next.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first; }),
               next.end());

    TodoChange change;
    change.turn = event_turn(s);
    change.updated_at = now();
    const auto& before = s.todo_statuses;
    size_t i = 0;
    size_t j = 0;
    // Walks both lists at once. With t1, t2, t3 before and t1, t3, t4 now, t1 matches, t2 is lower
    // than t3 and gives "-t2", t3 matches, and the rest gives "+t4". The end of each list is
    // tested before it is indexed.
    while (i < before.size() || j < next.size()) {
      if (j == next.size() || (i < before.size() && before[i].first < next[j].first)) {
        change.changes.push_back(todo_change('-', before[i].first, std::nullopt, std::nullopt));
        ++i;
      } else if (i == before.size() || next[j].first < before[i].first) {
        change.changes.push_back(todo_change('+', next[j].first, std::nullopt, next[j].second));
        ++j;
      } else {
        if (before[i].second != next[j].second) {
          change.changes.push_back(todo_change(0, next[j].first, before[i].second, next[j].second));
        }
        ++i;
        ++j;
      }
    }
    change.item_count = static_cast<uint32_t>(
        std::min<size_t>(t.items.size(), std::numeric_limits<uint32_t>::max()));
    change.pending_count = counts[0];
    change.in_progress_count = counts[1];
    change.completed_count = counts[2];
    // Pushed even when nothing changed; the list of changes is then empty.
    push_turn_event(s, std::move(change));
    // Must come last, since `before` refers to this list.
    s.todo_statuses = std::move(next);
  }

  void operator()(const reduced::Goal& g) {
    auto [it, inserted] = s.goal_phases.try_emplace(g.id, g.phase);
    if (!inserted) {
      // Only an update that repeats the known phase is dropped, its revision with it. A create
      // always makes an event, and so does the first record of a goal.
      if (g.update && it->second == g.phase) return;
      it->second = g.phase;
    }
    push_turn_event(s, GoalChange{event_turn(s), now(), g.update ? "phase" : "create",
                             std::string(label(g.phase)), g.revision});
  }

  void operator()(const reduced::Usage& u) {
    using U = reduced::Usage;
    if (LlmStep* step = step_event(s, u.turn, u.step)) {
      // The step takes the latest figures while the turn adds them up: usages of 100 and 200 input
      // tokens leave the step at 200 and the turn at 300. Usage for an unknown step still reaches
      // the turn.
      step->input_tokens = u.input_tokens;
      step->output_tokens = u.output_tokens;
      step->cache_read_tokens = u.get(U::kCacheRead, u.cache_read_tokens);
      step->reasoning_tokens = u.get(U::kReasoning, u.reasoning_tokens);
      step->web_search_count = u.get(U::kWebSearch, u.web_search_requests).value_or(0);
      step->web_fetch_count = u.get(U::kWebFetch, u.web_fetch_requests).value_or(0);
    }
    BehaviorTurn& turn = turn_tally(s, u.turn).turn;
    turn.input_tokens = add_sat(turn.input_tokens, u.input_tokens);
    turn.output_tokens = add_sat(turn.output_tokens, u.output_tokens);
    if (u.present & U::kCacheRead) {
      turn.cached_input_tokens = add_sat(turn.cached_input_tokens, u.cache_read_tokens);
    }
  }

  void operator()(const reduced::StepError& e) {
    // Called only for its effect: the turn gets an entry in the model even if no other record
    // mentions it.
    turn_tally(s, e.turn);
    close_open_steps(s, e.turn, e.step, now());
    StepError error;
    error.turn = e.turn;
    error.step = e.step;
    error.at = now();
    error.error_code = e.code;
    if (e.kind) error.error_kind = std::string(label(*e.kind));
    error.message_chars = e.message_chars;
    error.http_status = e.http_status;
    push_event(s, std::move(error));
  }

  void operator()(const reduced::PlanMode& p) {
    s.model.session.plan_mode_active = p.active;
    push_turn_event(s, PlanModeChange{event_turn(s), now(), p.active});
  }

  void operator()(const Boxed<reduced::ModelSelection>& boxed) {
    const reduced::ModelSelection& m = *boxed;
    BehaviorSession& session = s.model.session;
    // The current values follow each selection, also back to nothing. The session's last used
    // model and provider change only when the selection names one, whereas its llm_api is replaced
    // every time.
    s.current_llm_api = m.llm_api ? std::optional<std::string>(*m.llm_api) : std::nullopt;
    session.llm_api = s.current_llm_api;
    s.current_llm_model = m.model.empty() ? std::nullopt : std::optional<std::string>(m.model);
    s.current_reasoning_effort = m.reasoning_effort;
    if (!m.model.empty()) session.llm_model_last_used = m.model;
    if (!m.provider.empty()) session.llm_provider = m.provider;
  }

  void operator()(const reduced::SessionRename& t) {
    s.model.session.session_title_chars = t.title_chars;
  }

  void operator()(const Boxed<reduced::SessionInit>& boxed) {
    const reduced::SessionInit& i = *boxed;
    BehaviorSession& session = s.model.session;
    const auto text = [](const std::optional<std::string_view>& v) {
      return v ? std::optional<std::string>(*v) : std::nullopt;
    };
    // A repeated session_init keeps these two when it lacks them, and the first root session found
    // stays. The other fields below are overwritten, so what the later record leaves out is reset.
    if (i.client_kind) session.client_kind = i.client_kind;
    if (i.agent_preset) session.agent_preset = i.agent_preset;
    session.initialized = true;
    session.continuable = i.continuable;
    session.agent_depth = i.delegation_depth.value_or(0);
    if (!s.root_session_id && i.root_session) s.root_session_id = i.root_session->to_string();
    session.parent_session_id =
        i.parent_session ? std::optional<std::string>(i.parent_session->to_string())
                         : std::nullopt;
    session.session_origin = text(i.origin);
    session.sandbox_mode = text(i.sandbox_mode);
    session.approval_policy = text(i.approval_policy);
  }

  void operator()(const reduced::QueuePush& q) {
    // Remembers the turn the prompt was queued in, or none when idle, for decide_trigger to test.
    // A repeated item id replaces the earlier entry.
    s.queued_prompts.insert_or_assign(
        std::string_view(q.item_id),
        QueuedPrompt{now(), s.turn_open ? std::optional<uint64_t>(s.current_turn) : std::nullopt});
  }

  // std::visit needs an overload for each alternative, also for records that change nothing.
  void operator()(const reduced::Ignored&) {}
};

}  // namespace

}  // namespace fold_internal

namespace {

// Whether a record may add an event: a cheap count that sizes the event
// list once instead of moving it at every growth.
bool may_add_event(const reduced::Kind& kind) {
  if (const auto* m = std::get_if<reduced::Message>(&kind)) {
    // An injected message adds an event; one with an rpc id may add a Dequeued.
    return !m->source_kind.empty() || (m->ids && m->ids->rpc_id);
  }
  // The count only sizes a reserve, so a wrong guess costs memory or a reallocation and does not
  // change the model. A new handler that pushes events belongs in this list too.
  return std::holds_alternative<reduced::TurnEnd>(kind) ||
         std::holds_alternative<reduced::StepStart>(kind) ||
         std::holds_alternative<Boxed<reduced::ToolCall>>(kind) ||
         std::holds_alternative<Boxed<reduced::CodeCell>>(kind) ||
         std::holds_alternative<Boxed<reduced::JobStarted>>(kind) ||
         std::holds_alternative<Boxed<reduced::SubagentCatalog>>(kind) ||
         std::holds_alternative<reduced::UserQuestion>(kind) ||
         std::holds_alternative<reduced::ApprovalRequest>(kind) ||
         std::holds_alternative<reduced::TodoUpdate>(kind) ||
         std::holds_alternative<reduced::Goal>(kind) ||
         std::holds_alternative<reduced::StepError>(kind) ||
         std::holds_alternative<reduced::PlanMode>(kind);
}

}  // namespace

BehaviorModel fold(std::span<const FoldRecord> records, std::optional<base::Uuid> session_id) {
  fold_internal::FoldState s;
  s.model.session.session_id = session_id;
  s.model.events.reserve(static_cast<size_t>(std::count_if(
      records.begin(), records.end(), [](const FoldRecord& r) { return may_add_event(r.kind); })));
  for (const FoldRecord& record : records) {
    std::visit(fold_internal::Folder{s, record},
               static_cast<const reduced::Kind::variant&>(record.kind));
  }
  BehaviorSession& session = s.model.session;
  // Without a recorded root, a session at depth 1 takes its parent, which is then the root itself.
  // At greater depth the parent is not the root, so the id stays empty.
  if (s.root_session_id) {
    session.root_session_id = std::move(s.root_session_id);
  } else if (session.agent_depth == 1 && session.parent_session_id) {
    session.root_session_id = session.parent_session_id;
  }
  s.model.turns.reserve(s.turns.size());
  for (auto& [number, tally] : s.turns) s.model.turns.push_back(std::move(tally.turn));
  // A member of a local is not moved implicitly on return; without std::move the whole model would
  // be copied.
  return std::move(s.model);
}

}  // namespace brelm::trace
