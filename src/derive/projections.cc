#include "derive/projections.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace brelm::derive {
namespace {

namespace sl = session_log;

// The room left is compared before adding, so the sum itself never wraps: for a = UINT64_MAX and b
// = 1, a is above UINT64_MAX - 1 and the result stays at UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Milliseconds from `from` to `to`, 0 when `to` is earlier.
uint64_t elapsed(int64_t from, int64_t to) {
  // Both sides become unsigned before the subtraction, because a signed difference of two
  // far-apart times could overflow. The unsigned one wraps to the right value: from -5 to 3 gives
  // 8.
  return to > from ? static_cast<uint64_t>(to) - static_cast<uint64_t>(from) : 0;
}

json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

json::Value selection_object(const protocol::ModelSelection& s) {
  return json::Object{{"provider", s.provider},
                      {"model", s.model},
                      {"reasoning_effort", text_or_null(s.reasoning_effort)}};
}

json::Value todo_array(const std::vector<sl::TodoEntry>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const sl::TodoEntry& t : items) {
    out.push_back(json::Object{{"content", t.content}, {"status", t.status}});
  }
  return out;
}

json::Value goal_object(const sl::GoalEntry& g, uint64_t rounds_started) {
  return json::Object{{"id", g.id.to_string()},
                      {"revision", g.revision},
                      {"objective", g.objective},
                      {"phase", g.phase},
                      {"rounds_started", rounds_started},
                      {"max_rounds", g.max_rounds},
                      {"blocker_reason", text_or_null(g.blocker_reason)}};
}

// The timing counters of "sessionStats" and the state that feeds them.
class StepClock {
 public:
  // Replaces whatever step was running; if that step had no answer yet, its model time is never
  // counted. first_token_ and stream_end_ may keep old values here, since the phase and
  // stream_ended_ decide whether they are read.
  void step_start(const sl::StepStart& s, int64_t t) {
    step_ = {s.turn, s.step};
    step_start_ = t;
    stream_ended_ = false;
    stall_ms_ = 0;
    phase_ = Phase::kRunning;
  }
  void first_token(const sl::FirstToken& f, int64_t t) {
    if (!running(f.turn, f.step)) return;
    // The record's own at_ms wins over the record time. A second first token for the same step
    // overwrites the earlier one.
    first_token_ = f.at_ms.value_or(t);
    phase_ = Phase::kFirstToken;
  }
  void stream_end(const sl::StreamEnd& s) {
    if (!running(s.turn, s.step)) return;
    stream_end_ = s.at_ms;
    stall_ms_ = s.server_tool_stall_ms;
    // The phase stays as it is, so a stream end without a first token adds nothing to the decode
    // counters when the answer comes.
    stream_ended_ = true;
  }
  // The assistant message closes the model's part of the step.
  void answer(const protocol::Message& m, int64_t t) {
    // The first answer sets the phase back to idle, so a second assistant message in the same step
    // adds no time and no tokens.
    if (phase_ == Phase::kIdle) return;
    llm_ms_ += elapsed(step_start_, t);
    if (phase_ == Phase::kFirstToken) {
      ttft_ms_ += elapsed(step_start_, first_token_);
      ++ttft_steps_;
      if (m.usage && m.usage->output_tokens != 0) {
        // Decoding runs from the first token to the stream end, or to the answer when no stream
        // end was recorded. The stall is capped at that span so the subtraction below cannot wrap:
        // a span of 500 with a stall of 100 gives 400 decode and 100 server tool, a stall of 900
        // gives 0 and 500.
        const uint64_t span = elapsed(first_token_, stream_ended_ ? stream_end_ : t);
        const uint64_t server = std::min(span, stall_ms_);
        decode_ms_ += span - server;
        server_tool_ms_ += server;
        decode_tokens_ += m.usage->output_tokens;
      }
    }
    phase_ = Phase::kIdle;
  }
  void step_end(const sl::StepEnd& s) {
    ++steps_;
    // Counts changes of turn, not distinct turns: steps ending in turns 1, 1, 2, 1 make three. The
    // optional lets the first step count whatever its turn number is.
    if (!last_turn_ || *last_turn_ != s.turn) ++turns_;
    last_turn_ = s.turn;
    phase_ = Phase::kIdle;
  }
  // A repeated call id restarts its time, since the assignment overwrites the open entry.
  void tool_call(const sl::ToolCall& c, int64_t t) { open_calls_[c.call_id] = t; }
  void tool_result(const sl::ToolResult& r, int64_t t) {
    auto it = open_calls_.find(r.call_id);
    if (it == open_calls_.end()) return;
    tool_ms_ += elapsed(it->second, t);
    // Erasing the entry makes a second result for the same call find nothing, so its time is added
    // once.
    open_calls_.erase(it);
  }
  // Results that arrive after their turn ended count for nothing.
  void turn_end() { open_calls_.clear(); }

  json::Value stats() const {
    return json::Object{{"turns", turns_},
                        {"steps", steps_},
                        {"llmMs", llm_ms_},
                        {"toolMs", tool_ms_},
                        {"serverToolMs", server_tool_ms_},
                        {"ttftMs", ttft_ms_},
                        {"ttftSteps", ttft_steps_},
                        {"decodeMs", decode_ms_},
                        {"decodeTokens", decode_tokens_}};
  }

 private:
  enum class Phase : uint8_t { kIdle, kRunning, kFirstToken };

  // Turn and step must both match, which keeps late records of another step from changing the
  // current one.
  bool running(uint64_t turn, uint64_t step) const {
    return phase_ != Phase::kIdle && step_ == std::pair{turn, step};
  }

  std::pair<uint64_t, uint64_t> step_{0, 0};
  int64_t step_start_ = 0;
  Phase phase_ = Phase::kIdle;
  int64_t first_token_ = 0;
  bool stream_ended_ = false;
  int64_t stream_end_ = 0;
  uint64_t stall_ms_ = 0;
  std::optional<uint64_t> last_turn_;
  // Start time of each call without a result yet. The keys point into the records' own text, so
  // the records must outlive the clock.
  std::unordered_map<std::string_view, int64_t> open_calls_;

  uint64_t turns_ = 0, steps_ = 0, llm_ms_ = 0, tool_ms_ = 0, server_tool_ms_ = 0, ttft_ms_ = 0,
           ttft_steps_ = 0, decode_ms_ = 0, decode_tokens_ = 0;
};

// The highest round among the goal-round messages of goal `id`, if any.
std::optional<uint64_t> highest_goal_round(Records records, std::string_view id) {
  // Stays empty without a match, so that "no round message" differs from a highest round of 0.
  std::optional<uint64_t> best;
  for (const sl::LogEntry& e : records) {
    const auto* m = std::get_if<sl::Message>(&e.kind);
    if (m == nullptr || !m->message.source) continue;
    const auto* g = std::get_if<protocol::source::Goal>(&m->message.source->value);
    if (g != nullptr && g->goal_id == id) best = std::max(best.value_or(0), g->round);
  }
  return best;
}

}  // namespace

int64_t record_time_ms(const sl::LogEntry& entry) {
  if (entry.ts_ms) return *entry.ts_ms;
  // `at` counts whole seconds: 1765843200 becomes 1765843200000.
  return entry.at * 1000;
}

json::Object derive_projections(Records records) {
  json::Object out;
  StepClock clock;
  // These two are kept apart until the loop ends because the usage record and the selection may
  // come in either order.
  std::optional<uint32_t> context_window;
  std::optional<uint64_t> pressure_tokens;
  std::optional<json::Array> catalog;

  for (const sl::LogEntry& e : records) {
    const int64_t t = record_time_ms(e);
    // The branch is picked at compile time by the record's type. A kind without a branch here is
    // passed over silently, so a new kind that matters must be added by hand.
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, sl::StepStart>) {
            clock.step_start(k, t);
          } else if constexpr (std::is_same_v<K, sl::FirstToken>) {
            clock.first_token(k, t);
          } else if constexpr (std::is_same_v<K, sl::StreamEnd>) {
            clock.stream_end(k);
          } else if constexpr (std::is_same_v<K, sl::Message>) {
            // Messages of other roles must not reach the clock, or a user message would close the
            // running step.
            if (k.message.role == protocol::Role::kAssistant) clock.answer(k.message, t);
          } else if constexpr (std::is_same_v<K, sl::StepEnd>) {
            clock.step_end(k);
          } else if constexpr (std::is_same_v<K, sl::ToolCall>) {
            clock.tool_call(k, t);
          } else if constexpr (std::is_same_v<K, sl::ToolResult>) {
            clock.tool_result(k, t);
          } else if constexpr (std::is_same_v<K, sl::TurnEnd>) {
            clock.turn_end();
          } else if constexpr (std::is_same_v<K, sl::SessionRename>) {
            out.insert_or_assign("title", k.title);
          } else if constexpr (std::is_same_v<K, sl::ModelSelection>) {
            out.insert_or_assign("modelSelection", selection_object(k.selection));
            // A selection without a window leaves the earlier figure in force, even when it names
            // another model.
            if (k.context_window) context_window = *k.context_window;
          } else if constexpr (std::is_same_v<K, sl::Usage>) {
            // The newest usage record replaces the figure; it is not a sum over the log. Input
            // 10000 with cache counts 4000 and 999 gives 14999.
            pressure_tokens = saturating_add(
                k.input_tokens,
                saturating_add(k.cache_read_tokens.value_or(0), k.cache_write_tokens.value_or(0)));
          } else if constexpr (std::is_same_v<K, sl::SubagentCatalog>) {
            // Created on the first entry only, so a log without such records gets no key instead
            // of an empty array.
            if (!catalog) catalog.emplace();
            catalog->push_back(json::Object{
                {"id", k.child_id}, {"label", k.label}, {"mode", k.mode}, {"createdAt", t}});
          }
        },
        e.kind);
  }

  if (catalog) out.insert_or_assign("subagentCatalog", std::move(*catalog));
  if (pressure_tokens && context_window) {
    // Widened to 64 bits so that the multiplication below is done in 64 bits too. Integer division
    // rounds down: 14999 tokens in a window of 100000 give 14.
    const uint64_t window = *context_window;
    const uint64_t tokens = *pressure_tokens;
    // The window is 32 bits wide, so tokens * 100 cannot overflow below it.
    const uint64_t percent = window == 0 ? 0 : tokens >= window ? 100 : tokens * 100 / window;
    out.insert_or_assign("contextPressure", json::Object{{"contextWindow", window},
                                                         {"pressureTokens", tokens},
                                                         {"projectedTokens", tokens},
                                                         {"percent", percent}});
  }
  out.insert_or_assign("sessionStats", clock.stats());
  if (auto todo = last_standing_todo(records)) out.insert_or_assign("todo", todo_array(*todo));
  if (auto goal = current_goal(records)) {
    out.insert_or_assign("goal", goal_object(*goal, goal->rounds_started));
  }
  return out;
}

std::optional<std::vector<sl::TodoEntry>> last_standing_todo(Records records) {
  // The index is tested before it is decremented, so the body sees size - 1 down to 0 and an empty
  // slice never enters the loop.
  for (size_t i = records.size(); i-- > 0;) {
    const sl::LogEntryType& kind = records[i].kind;
    if (std::holds_alternative<sl::TurnStart>(kind)) return std::nullopt;
    // An update with no items still returns a list, which shows as an empty array; only the
    // missing result drops the key.
    if (const auto* todo = std::get_if<sl::TodoUpdate>(&kind)) return todo->items;
  }
  return std::nullopt;
}

std::optional<sl::GoalEntry> current_goal(Records records) {
  for (size_t i = records.size(); i-- > 0;) {
    const sl::GoalEntry* found = nullptr;
    if (const auto* c = std::get_if<sl::GoalCreate>(&records[i].kind)) found = &c->goal;
    if (const auto* u = std::get_if<sl::GoalUpdate>(&records[i].kind)) found = &u->goal;
    if (found == nullptr) continue;
    // A copy, so that raising the count below leaves the record untouched.
    sl::GoalEntry goal = *found;
    // Searches the whole slice, so round messages logged before the goal record count as well. A
    // stored 2 with a highest round of 3 becomes 3, while a stored 7 stays 7.
    if (auto highest = highest_goal_round(records, goal.id.to_string())) {
      goal.rounds_started = std::max(goal.rounds_started, *highest);
    }
    return goal;
  }
  return std::nullopt;
}

std::optional<protocol::ModelSelection> last_model_selection(Records records) {
  for (size_t i = records.size(); i-- > 0;) {
    if (const auto* s = std::get_if<sl::ModelSelection>(&records[i].kind)) return s->selection;
  }
  return std::nullopt;
}

std::vector<protocol::SessionQueuedItem> owed_prompts(Records records) {
  // Collected over the whole log first, because a prompt's message comes later than its push and
  // must already be known when the push is replayed.
  std::set<std::string_view> delivered;
  for (const sl::LogEntry& e : records) {
    const auto* m = std::get_if<sl::Message>(&e.kind);
    if (m != nullptr && m->message.rpc_id) delivered.insert(*m->message.rpc_id);
  }
  std::vector<protocol::SessionQueuedItem> queue;
  for (const sl::LogEntry& e : records) {
    if (const auto* push = std::get_if<sl::QueuePush>(&e.kind)) {
      // A delivered prompt never enters the queue, so later edits and removals of its id find
      // nothing to change.
      if (delivered.contains(push->item_id)) continue;
      protocol::SessionQueuedItem item;
      item.item_id = push->item_id;
      item.content = push->content;
      queue.push_back(std::move(item));
    } else if (const auto* edit = std::get_if<sl::QueueEdit>(&e.kind)) {
      // An edit changes the content in place: the item keeps its position and its `waiting` mark.
      // An unknown id changes nothing.
      for (protocol::SessionQueuedItem& item : queue) {
        if (item.item_id != edit->item_id) continue;
        item.content = edit->content;
        break;
      }
    } else if (const auto* remove = std::get_if<sl::QueueRemove>(&e.kind)) {
      std::erase_if(queue, [&](const auto& item) { return item.item_id == remove->item_id; });
    } else if (const auto* end = std::get_if<sl::TurnEnd>(&e.kind)) {
      // A turn cut by a process that ended was not stopped by the user.
      if (end->reason == "interrupted" && !end->cut.value_or(false)) {
        // Marks only what is queued at this point; prompts pushed later are left alone, and no
        // later record clears the mark.
        for (protocol::SessionQueuedItem& item : queue) item.waiting = true;
      }
    }
  }
  return queue;
}

}  // namespace brelm::derive
