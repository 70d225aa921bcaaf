/*
 * Flattens behaviour models and reduced records into text that tests can compare or search, and
 * makes the session logs those models are folded from. Logs come from three places: case tables
 * run by `run_log_cases`, the marker-filled logs of `marked_logs`, and the seeded random sessions
 * of `generated_log`. `fold_of` turns such a log into a model, which `dump`, `describe`, `entity`
 * and `turn` then read. `record_texts` lists the strings a reduced record still holds, and
 * `holds_marker` tells whether a text contains one of the planted markers. The random sessions
 * share one clock, one id counter and one random stream, so the order of the calls that build them
 * shapes the whole log.
 */
#include "trace/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <random>
#include <utility>

#include "base/utf8.h"
#include "derive/test_log.h"
#include "protocol/source.h"

namespace brelm::trace::test {

namespace {

// Writes "prefix.name=value" lines.
class Dumper {
 public:
  // Keeps a reference to the caller's string and appends to it, so that string must outlive the
  // Dumper.
  explicit Dumper(std::string& out) : out_(out) {}

  void put(std::string_view path, std::string_view v) { line(path, std::string(v)); }
  void put(std::string_view path, const std::string& v) { line(path, v); }
  // Needed for string literals: without this overload a literal would turn into bool, a built-in
  // conversion that wins over making a string or string_view, and "Dequeued" would print as
  // "true".
  void put(std::string_view path, const char* v) { line(path, v); }
  // Being no template, this wins over the arithmetic overload below, which also accepts bool and
  // would print 1 or 0.
  void put(std::string_view path, bool v) { line(path, v ? "true" : "false"); }
  void put(std::string_view path, const json::Value& v) { line(path, v.dump()); }
  void put(std::string_view path, const base::Uuid& v) { line(path, v.to_string()); }
  template <class N>
    requires std::is_arithmetic_v<N>
  void put(std::string_view path, N v) {
    line(path, std::to_string(v));
  }
  template <class T>
  void put(std::string_view path, const std::optional<T>& v) {
    // An absent value leaves no line at all, so it differs from an empty string, which gives
    // "name=".
    if (v) put(path, *v);
  }
  void put(std::string_view path, const std::vector<std::string>& v) {
    // One line per element with its index in the path, such as "changes.0=..."; an empty list
    // leaves no line.
    for (size_t i = 0; i < v.size(); ++i) put(std::string(path) + "." + std::to_string(i), v[i]);
  }

 private:
  // The value is written as it is, with no escaping, so a line end within it would show as an
  // extra line of the dump.
  void line(std::string_view path, const std::string& value) {
    out_ += path;
    out_ += '=';
    out_ += value;
    out_ += '\n';
  }
  std::string& out_;
};

// Expects a Dumper `d` and a prefix `p` in the scope where it is used. The label is only the last
// name: F(e.attrs, web_domain) with the prefix "entity.x." writes "entity.x.web_domain=...". The
// field's type must fit one of the `put` overloads.
#define F(obj, field) d.put(p + #field, obj.field)

// `p` is the whole prefix with its final dot, such as "event.3.", because F joins the field name
// straight onto it.
void dump_event(Dumper& d, const std::string& p, const BehaviorEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // Stands outside the branches, so every event type must have a `turn`, and its line comes
        // before the kind.
        F(e, turn);
        // The branches are chosen at compile time, so each may name fields that the other event
        // types lack. The chain has no final else: an event type without a branch still compiles
        // and dumps its turn alone, so a new type or field has to be added here to appear in test
        // output.
        if constexpr (std::is_same_v<E, Dequeued>) {
          d.put(p + "kind", "Dequeued");
          F(e, queued_at);
          F(e, waited_ms);
        } else if constexpr (std::is_same_v<E, TurnEnd>) {
          d.put(p + "kind", "TurnEnd");
          F(e, started_at);
          F(e, duration_ms);
          F(e, turn_outcome);
        } else if constexpr (std::is_same_v<E, PlanModeChange>) {
          d.put(p + "kind", "PlanModeChange");
          F(e, changed_at);
          F(e, plan_mode_active);
        } else if constexpr (std::is_same_v<E, LlmStep>) {
          d.put(p + "kind", "LlmStep");
          F(e, step);
          F(e, started_at);
          F(e, time_to_first_token_ms);
          F(e, duration_ms);
          F(e, input_tokens);
          F(e, output_tokens);
          F(e, cache_read_tokens);
          F(e, reasoning_tokens);
          F(e, finish_reason);
          F(e, response_text_chars);
          F(e, reasoning_text_chars);
          F(e, web_search_count);
          F(e, web_fetch_count);
          F(e, server_tool_stall_ms);
          F(e, retry_delay_ms);
          F(e, retry_count);
          F(e, still_running);
        } else if constexpr (std::is_same_v<E, StepError>) {
          d.put(p + "kind", "StepError");
          F(e, step);
          F(e, at);
          F(e, error_code);
          F(e, error_kind);
          F(e, message_chars);
          F(e, http_status);
        } else if constexpr (std::is_same_v<E, ToolUse>) {
          d.put(p + "kind", "ToolUse");
          F(e, step);
          F(e, started_at);
          F(e, duration_ms);
          F(e, tool_name);
          F(e, target_entity_id);
          F(e, program_label);
          F(e, error_code);
          F(e, via);
          F(e, cell_id);
          F(e, arguments);
          F(e, result_shape);
          F(e, replaced_chars);
          F(e, replacement_chars);
          F(e, written_chars);
          F(e, session_log_seq);
          F(e, nested_calls);
          F(e, nested_omitted);
          F(e, failed);
          F(e, still_running);
          F(e, waits_on_subagent);
          F(e, ran_in_background);
        } else if constexpr (std::is_same_v<E, BackgroundJob>) {
          d.put(p + "kind", "BackgroundJob");
          F(e, started_at);
          F(e, duration_ms);
          F(e, spawning_call_seq);
          F(e, job_kind);
          F(e, entity_id);
          F(e, program_label);
          F(e, job_status);
          F(e, session_log_seq);
          F(e, still_running);
        } else if constexpr (std::is_same_v<E, ContextInjection>) {
          d.put(p + "kind", "ContextInjection");
          F(e, step);
          F(e, injected_at);
          F(e, context_kind);
          F(e, related_session_id);
          F(e, chars);
        } else if constexpr (std::is_same_v<E, SubagentSpawn>) {
          d.put(p + "kind", "SubagentSpawn");
          F(e, spawned_at);
          F(e, entity_id);
          F(e, subagent_mode);
          F(e, child_session_id);
        } else if constexpr (std::is_same_v<E, Wait>) {
          d.put(p + "kind", "Wait");
          F(e, started_at);
          F(e, duration_ms);
          F(e, wait_kind);
          F(e, wait_outcome);
          F(e, open);
        } else if constexpr (std::is_same_v<E, TodoChange>) {
          d.put(p + "kind", "TodoChange");
          F(e, updated_at);
          F(e, changes);
          F(e, item_count);
          F(e, pending_count);
          F(e, in_progress_count);
          F(e, completed_count);
        } else if constexpr (std::is_same_v<E, GoalChange>) {
          d.put(p + "kind", "GoalChange");
          F(e, updated_at);
          F(e, goal_action);
          F(e, goal_phase);
          F(e, goal_revision);
        }
      },
      event);
}

// Shared by direct tool calls and code cells in `record_texts`, so the same argument text gets the
// same label in both. The optional parts are listed only when set; the arguments are listed each
// time, as JSON text.
void put_args(std::vector<std::pair<std::string, std::string>>& out, const std::string& p,
              const ToolArgs& a) {
  out.emplace_back(p + "arguments", a.arguments.dump());
  // The key is read only when a target kind is set, since the kind is what tells that there is a
  // target.
  if (a.target_kind) out.emplace_back(p + "entity key", a.target_key);
  if (a.file_extension) out.emplace_back(p + "file_extension", std::string(*a.file_extension));
  if (a.web_domain) out.emplace_back(p + "web_domain", std::string(*a.web_domain));
  if (a.lookup_id) {
    // One optional holds either id and `lookup` tells which; whatever is not kJob is labelled as a
    // child id.
    out.emplace_back(p + (a.lookup == ToolArgs::Lookup::kJob ? "job id" : "child id"),
                     *a.lookup_id);
  }
  if (a.program) out.emplace_back(p + "program", std::string(*a.program));
}

}  // namespace

// Sections come in a fixed order: session, entities, turns, events. Within the last three the
// model's own order is kept, so a changed order changes the dump.
std::string dump(const BehaviorModel& m) {
  std::string out;
  Dumper d(out);
  {
    // Each section declares its own `p`, which is the name the F macro reads.
    const std::string p = "session.";
    const BehaviorSession& s = m.session;
    F(s, session_title_chars);
    F(s, llm_model_last_used);
    F(s, llm_provider);
    F(s, sandbox_mode);
    F(s, approval_policy);
    F(s, parent_session_id);
    F(s, session_origin);
    F(s, client_kind);
    F(s, agent_preset);
    F(s, llm_api);
    F(s, root_session_id);
    F(s, agent_depth);
    F(s, session_id);
    F(s, plan_mode_active);
    F(s, continuable);
    F(s, initialized);
  }
  for (const BehaviorEntity& e : m.entities) {
    // Entities are labelled by id and turns by number, not by position, so one more entity leaves
    // the labels of the others alone.
    const std::string p = "entity." + e.entity_id + ".";
    F(e, kind_label);
    F(e.attrs, file_extension);
    F(e.attrs, web_domain);
    F(e.attrs, child_session_id);
    F(e.attrs, subagent_mode);
    F(e.attrs, path_depth);
    F(e.attrs, path_is_relative);
    F(e, first_seen_at);
  }
  for (const BehaviorTurn& t : m.turns) {
    const std::string p = "turn." + std::to_string(t.turn_number) + ".";
    F(t, started_at);
    F(t, duration_ms);
    F(t, turn_outcome);
    F(t, triggered_by);
    F(t, llm_model);
    F(t, reasoning_effort);
    F(t, llm_api);
    F(t, input_tokens);
    F(t, output_tokens);
    F(t, cached_input_tokens);
    F(t, input_message_chars);
    F(t, llm_step_count);
  }
  for (size_t i = 0; i < m.events.size(); ++i) {
    // Events are labelled by their place in the list, so one inserted early shifts the labels of
    // all that follow.
    dump_event(d, "event." + std::to_string(i) + ".", m.events[i]);
  }
  return out;
}

#undef F

std::vector<std::pair<std::string, std::string>> record_texts(const FoldRecord& record) {
  std::vector<std::pair<std::string, std::string>> out;
  // Copies the text, so the pairs stay valid after the record is gone.
  const auto add = [&out](std::string field, std::string_view text) {
    out.emplace_back(std::move(field), std::string(text));
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        namespace r = reduced;
        if constexpr (std::is_same_v<K, r::Message>) {
          add("source_kind", k.source_kind);
          // Only some messages carry ids; without them the source kind is the one text listed.
          if (k.ids) {
            if (k.ids->rpc_id) add("queue item id", *k.ids->rpc_id);
            add("model", k.ids->model);
            add("provider", k.ids->provider);
          }
        } else if constexpr (std::is_same_v<K, r::TurnEnd>) {
          add("reason", k.reason);
        } else if constexpr (std::is_same_v<K, r::StepEnd>) {
          add("finish_reason", k.finish_reason);
        } else if constexpr (std::is_same_v<K, Boxed<r::ToolCall>>) {
          // Boxed kinds are reached with `->`, the kinds held directly in the variant with a dot.
          add("call id", k->call_id);
          add("name", k->name);
          put_args(out, "", k->args);
        } else if constexpr (std::is_same_v<K, Boxed<r::ToolResult>>) {
          add("call id", k->call_id);
          // The shape is dumped as JSON, so a string anywhere inside it can be found by a search
          // of the text.
          add("shape", k->shape.dump());
          add("code", k->code);
        } else if constexpr (std::is_same_v<K, Boxed<r::CodeCell>>) {
          add("cell id", k->cell_id);
          add("tool_name", k->tool_name);
          put_args(out, "", k->args);
        } else if constexpr (std::is_same_v<K, Boxed<r::ModelSelection>>) {
          add("provider", k->provider);
          add("model", k->model);
          if (k->reasoning_effort) add("reasoning_effort", *k->reasoning_effort);
          if (k->llm_api) add("llm_api", *k->llm_api);
        } else if constexpr (std::is_same_v<K, r::QueuePush>) {
          add("queue item id", k.item_id);
        } else if constexpr (std::is_same_v<K, r::TodoUpdate>) {
          for (const r::TodoItem& item : k.items) add("todo content", item.content);
        } else if constexpr (std::is_same_v<K, r::StepError>) {
          add("code", k.code);
        } else if constexpr (std::is_same_v<K, r::UserQuestion> ||
                             std::is_same_v<K, r::UserQuestionSettled>) {
          // A question and its settling have the same single text, so one branch serves both.
          add("question id", k.question_id);
        } else if constexpr (std::is_same_v<K, r::ApprovalRequest>) {
          add("approval id", k.approval_id);
          add("tool_name", k.tool_name);
        } else if constexpr (std::is_same_v<K, r::ApprovalRequestSettled>) {
          add("approval id", k.approval_id);
        } else if constexpr (std::is_same_v<K, Boxed<r::SessionInit>>) {
          if (k->agent_preset) add("agent_preset", *k->agent_preset);
          if (k->client_kind) add("client_kind", *k->client_kind);
          if (k->sandbox_mode) add("sandbox_mode", *k->sandbox_mode);
          if (k->approval_policy) add("approval_policy", *k->approval_policy);
          if (k->origin) add("origin", *k->origin);
        } else if constexpr (std::is_same_v<K, Boxed<r::JobStarted>>) {
          add("job id", k->job_id);
          add("kind", k->kind);
          add("entity key", k->subagent_key);
          if (k->program) add("program", *k->program);
        } else if constexpr (std::is_same_v<K, r::JobFinished>) {
          add("job id", k.job_id);
          add("status", k.status);
        } else if constexpr (std::is_same_v<K, Boxed<r::SubagentCatalog>>) {
          add("child id", k->child_id);
          add("entity key", k->key);
          add("mode", k->mode);
        }
      },
      static_cast<const reduced::Kind::variant&>(record.kind));
  return out;
}

// Bad JSON is recorded as a test failure, but the caller goes on with a default value instead of
// stopping.
json::Value js(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

BehaviorModel fold_of(const std::vector<sl::LogEntry>& records) {
  return fold(std::span<const sl::LogEntry>(records), std::nullopt);
}

// Each case builds into a fresh LogBuilder, so no case sees the records of another.
void run_log_cases(std::span<const LogCase> cases) {
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    derive::test::LogBuilder b;
    c.build(b);
    const BehaviorModel model = fold_of(b.records());
    c.expect(model);
    // Folds the same records a second time: the result must depend on them alone and on nothing
    // left over from the first run.
    EXPECT_EQ(model, fold_of(b.records()));
  }
}

// Gives one short line for comparing, such as "<id> <kind> ext=rs rel=1 depth=2". Attributes that
// are not set are left out and the rest keep this order, so expected texts must follow it.
std::string describe(const BehaviorEntity& e) {
  std::string out = e.entity_id + " " + e.kind_label;
  const EntityAttrs& a = e.attrs;
  if (a.file_extension) out += " ext=" + *a.file_extension;
  if (a.web_domain) out += " domain=" + *a.web_domain;
  if (a.path_is_relative) out += std::string(" rel=") + (*a.path_is_relative ? "1" : "0");
  if (a.path_depth) out += " depth=" + std::to_string(*a.path_depth);
  if (a.child_session_id) out += " child=" + *a.child_session_id;
  if (a.subagent_mode) out += " mode=" + *a.subagent_mode;
  return out;
}

// The result refers into `model`, so the model must outlive it; do not pass a temporary and keep
// the reference.
const BehaviorEntity& entity(const BehaviorModel& model, std::string_view id) {
  for (const BehaviorEntity& e : model.entities) {
    if (e.entity_id == id) return e;
  }
  ADD_FAILURE() << "no entity " << id;
  // A miss is already recorded as a failure; the empty entity gives callers something valid to
  // read until the test ends.
  static const BehaviorEntity kNone;
  return kNone;
}

// Unlike `entity`, a miss is no failure here: callers get nullptr and can also assert that a turn
// is absent. The pointer is valid only while the model is.
const BehaviorTurn* turn(const BehaviorModel& model, uint64_t number) {
  for (const BehaviorTurn& t : model.turns) {
    if (t.turn_number == number) return &t;
  }
  return nullptr;
}

sl::ToolCall tool_call(uint64_t turn, uint64_t step, std::string id, std::string name,
                       std::string_view arguments_json) {
  return sl::ToolCall{turn, step, std::move(id), std::move(name), js(arguments_json)};
}

// Turn and step are left at 0; a caller that needs them sets them on the result, as
// Generator::result does.
sl::ToolResult tool_result(std::string id, std::string_view canonical_json, bool is_error) {
  protocol::ToolResultData data;
  // Copied here because the id is needed again below, where it is moved into the result itself.
  data.tool_call_id = id;
  data.canonical = js(canonical_json);
  data.rendered = std::string("rendered");
  data.is_error = is_error;
  return sl::ToolResult{0, 0, std::move(id), std::move(data)};
}

sl::CodeCellDispatch cell_call(std::string cell, std::string tool, sl::ToolOutcome outcome,
                               uint64_t duration_ms, std::string_view arguments_json,
                               bool args_truncated) {
  sl::CodeCellDispatch d;
  // The fixed place, turn 1 and step 2, suits small hand-written logs; Generator::cell overwrites
  // both.
  d.turn = 1;
  d.step = 2;
  d.cell_id = std::move(cell);
  // Built from d.cell_id because `cell` has been moved from by now. Cell "c" gives "c-call", so
  // two dispatches of one cell share a call id unless the caller changes it.
  d.call_id = d.cell_id + "-call";
  d.tool_name = std::move(tool);
  d.arguments = js(arguments_json);
  d.args_truncated = args_truncated;
  d.outcome = outcome;
  d.duration_ms = duration_ms;
  return d;
}


namespace {

using derive::test::LogBuilder;
using protocol::message::ContentBlock;
using std::nullopt;
namespace src = protocol::source;

protocol::Message message(protocol::Role role, std::vector<ContentBlock> blocks) {
  return protocol::Message::create(role, std::move(blocks));
}

// Distinct markers: "PIIMARK-n" in free text, and a path form of it in the
// names the log records as they came.
class Marks {
 public:
  // Counts up before use, so the first marker is "PIIMARK-1". Where several are drawn within one
  // expression their order may vary, so nothing should depend on which number lands in which
  // field.
  std::string text() { return "PIIMARK-" + std::to_string(++n_); }
  // Gives for example "/PIIMARK-2/m.gguf", for names such as models, providers and tools.
  std::string path() { return "/" + text() + "/m.gguf"; }

 private:
  int n_ = 0;
};

// `plant` writes the records of one theme and draws every marker it needs from the Marks it is
// given.
struct MarkedCase {
  const char* name;
  std::function<void(LogBuilder&, Marks&)> plant;
};

}  // namespace

// Makes one log per theme with a marker in nearly every free-form string, so that a test can fold
// or reduce it and look for markers in what comes out. A new log record with a text field needs a
// marker here to be covered.
std::vector<MarkedLog> marked_logs() {
  const MarkedCase kCases[] = {
      {"prompts, answers, reasoning, message names and sources",
       [](LogBuilder& b, Marks& m) {
         b.add(sl::TurnStart{1});
         protocol::Message prompt = derive::test::user(m.text());
         prompt.rpc_id = m.text();
         b.add(sl::Message{1, 0, prompt});
         b.add(sl::StepStart{1, 1});
         protocol::Message answer = message(
             protocol::Role::kAssistant,
             {ContentBlock::text(m.text()), ContentBlock{protocol::message::ReasoningData{
                                                m.text(), m.text(), m.text(), m.text()}}});
         answer.model = m.path();
         answer.provider = m.path();
         answer.reasoning_effort = m.text();
         b.add(sl::Message{1, 1, answer});
         // One message for each source that carries text of its own; the message body gets a
         // marker as well, so both ways in are covered.
         const src::MessageSource sources[] = {
             src::SubagentSettled{m.text()},
             src::AgentMessage{m.text()},
             src::RuntimeContext{m.text(), m.text()},
             src::Skill{m.text()},
             src::Goal{m.text(), 1, 1},
             src::JobNotice{m.text()},
             src::AgentInstructions{{{src::InstructionAction::kSet, m.text(), m.text(), m.text()}},
                                    true, m.text()},
             src::SkillCatalog{{{m.text(), m.text()}}}};
         for (const auto& source : sources) {
           b.add(sl::Message{1, 1, derive::test::with_source(derive::test::user(m.text()), source)});
         }
         b.add(sl::TurnEnd{1, m.text()});
       }},
      {"tool arguments and names",
       [](LogBuilder& b, Marks& m) {
         // The call id is a marker too, so each call gets its own and none of these calls has a
         // result.
         const auto call = [&](std::string name, json::Object args) {
           b.add(sl::ToolCall{1, 1, m.text(), std::move(name), json::Value(std::move(args))});
         };
         // This path and the two calls below put the marker in different parts of a path: a
         // directory, the file's stem ("PIIMARK-n.py") and the extension ("a.PIIMARK-n").
         call("read", {{"file_path", "/" + m.text() + "/a.rs"}, {"offset", 3}});
         call("edit", {{"file_path", m.text() + ".py"}, {"old_string", m.text()},
                       {"new_string", m.text()}});
         call("write", {{"file_path", "a." + m.text()}, {"content", m.text()}});
         call("grep", {{"pattern", m.text()}, {"path", m.text()}, {"glob", m.text()}});
         call("glob", {{"pattern", m.text()}});
         // Markers stand for the directory, the program and its argument, so every part a command
         // could be split into is marked.
         call("bash", {{"command", "cd " + m.text() + " && " + m.text() + " --x " + m.text()},
                       {"description", m.text()}});
         call("pwsh", {{"command", m.text()}});
         // Host, path and query each have their own marker, so a text that keeps just one part of
         // the address is still found.
         call("web_fetch", {{"url", "https://" + m.text() + ".example/" + m.text() + "?q=" + m.text()},
                            {"prompt", m.text()}});
         call("web_search", {{"queries", json::Array{json::Value(m.text()), json::Value(m.text())}}});
         call("present", {{"files", json::Array{json::Value(json::Object{{"path", m.text()}})}}});
         call("ralph", {{"objective", m.text()}});
         call("subagent", {{"prompt", m.text()}, {"agent", m.text()}});
         call("job_output", {{"job_id", m.text()}});
         call("send_message", {{"agent_id", m.text()}, {"message", m.text()}});
         call("todo_write", {{"todos", json::Array{json::Value(m.text())}}});
         call("create_goal", {{"objective", m.text()}});
         call("ask_user_question", {{"questions", json::Array{json::Value(m.text())}}});
         // A tool name not used elsewhere in these logs, itself marked, shows what becomes of an
         // unfamiliar name.
         call(m.path(), {{"x", m.text()}});
       }},
      {"results and canonical strings",
       [](LogBuilder& b, Marks& m) {
         for (const char* tool : {"bash", "mcp__s__t", "edit"}) {
           // The same id goes into the call and its result, so the result can be matched to a tool
           // name.
           const std::string id = m.text();
           b.add(tool_call(1, 1, id, tool));
           // Text stands even where a number is usual: exit_code is a marker here but 0 or 2 in
           // the generated logs.
           json::Object canonical{{"stdout", m.text()},   {"code", m.text()},
                                  {"error_code", m.text()}, {"action", m.text()},
                                  {"results", m.text()},  {"paths", json::Array{json::Value(m.text())}},
                                  {"denied", true},       {"exit_code", m.text()}};
           protocol::ToolResultData data{id, json::Value(std::move(canonical)), m.text(), true};
           b.add(sl::ToolResult{1, 1, id, data});
         }
       }},
      {"code cells",
       [](LogBuilder& b, Marks& m) {
         // The call's id "cell" is also the cell id of both dispatches below, which ties them to
         // this call.
         b.add(tool_call(1, 1, "cell", "exec", R"({"code":"x"})"));
         sl::CodeCellDispatch d = cell_call("cell", m.path(), sl::ToolOutcome::kOk);
         d.call_id = m.text();
         d.arguments = json::Value(json::Object{{"command", m.text()}});
         d.result = json::Value(m.text());
         b.add(d);
         // `d` was added by copy, so it can be changed and added again. The second dispatch keeps
         // the marked call id and result but has a familiar tool name and new arguments.
         d.tool_name = "bash";
         d.arguments = json::Value(json::Object{{"command", m.text()}, {"timeout_ms", 5}});
         b.add(d);
       }},
      {"titles, todos, goals, questions and approvals",
       [](LogBuilder& b, Marks& m) {
         b.add(sl::TurnStart{1});
         b.add(sl::SessionRename{m.text(), sl::RenameSource::kUser});
         b.add(sl::TodoUpdate{{{m.text(), m.text()}, {m.text(), "pending"}}});
         // Creation and update share this id so that both speak of one goal; likewise `q` and `a`
         // below tie a question and an approval to their settling.
         const base::Uuid id = base::Uuid::new_v4();
         b.add(sl::GoalCreate{{id, 1, m.text(), m.text(), 0, 1, m.text()}});
         b.add(sl::GoalUpdate{{id, 2, m.text(), "blocked", 0, 1, m.text()}});
         const std::string q = m.text();
         b.add(sl::UserQuestion{q, json::Value(json::Array{json::Value(m.text())})});
         b.add(sl::UserQuestionSettled{q, m.text()});
         const std::string a = m.text();
         b.add(sl::ApprovalRequest{a, m.path(), json::Value(json::Object{{"command", m.text()}}),
                                   sl::ApprovalSource{"code_cell", "c", m.text(), m.text(), 0}});
         b.add(sl::ApprovalRequestSettled{a, m.text()});
       }},
      {"steps, errors, retries and models",
       [](LogBuilder& b, Marks& m) {
         b.add(sl::ModelSelection{{m.path(), m.path(), m.path()}, 1, nullopt});
         b.add(sl::TurnStart{1});
         b.add(sl::StepStart{1, 1});
         b.add(sl::LlmRetry{1, 1, m.text(), m.text(), config::RetryMode::kNormal, 1, 2, 3,
                            m.text()});
         b.add(sl::LlmRetryStarted{1, 1, m.text(), 1});
         b.add(sl::StepEnd{1, 1, true, m.text()});
         b.add(sl::StepError{1, 1, m.path(), m.text(), m.text(), 500});
         b.add(sl::TurnEnd{1, m.text()});
       }},
      {"session, jobs, subagents, queue and compaction",
       [](LogBuilder& b, Marks& m) {
         sl::SessionInit init;
         init.cwd = m.text();
         init.agent_preset = m.path();
         init.client_kind = m.path();
         init.parent_session = m.text();
         init.root_session = m.text();
         init.origin = sl::SessionOrigin::kSubagent;
         init.delegation_depth = 1;
         b.add(init);
         b.add(sl::ReadGrants{{m.text()}});
         b.add(sl::TurnStart{1});
         b.add(sl::QueuePush{m.text(), {protocol::content::ContentBlock::text(m.text())}});
         b.add(sl::QueueEdit{m.text(), {protocol::content::ContentBlock::text(m.text())}});
         b.add(sl::QueueRemove{m.text()});
         // Start and finish share the id, so the finish belongs to a known job.
         const std::string job = m.text();
         b.add(sl::JobStarted{job, m.path(), m.text() + " --flag"});
         b.add(sl::JobFinished{job, sl::SessionJobStatus::kFailed});
         b.add(tool_call(1, 1, m.text(), "subagent"));
         b.add(sl::SubagentCatalog{m.text(), m.text(), m.path()});
         b.add(sl::JobStarted{m.text(), "subagent", m.text()});
         // A second subagent job after a single subagent call and catalog record, so this start
         // has no call of its own.
         b.add(sl::JobStarted{m.text(), "subagent", m.text()});
         b.add(sl::CompactionSummary{derive::test::user(m.text()), 0, 0, m.path(), m.path(), 1, 1});
         b.add(sl::CompactionEnd{1, m.text()});
         b.add(sl::CompactionPrune{1, 1, {sl::PruneRecord{1, m.text(), m.text()}}});
       }},
  };
  std::vector<MarkedLog> out;
  for (const MarkedCase& c : kCases) {
    // A new builder and, below, new Marks for each case: numbers start at 1 again and are distinct
    // only within one log.
    LogBuilder b;
    // Puts turn 1 at the head of each log, so themes that add no turn of their own still have one
    // for their records.
    b.add(sl::TurnStart{1});
    Marks marks;
    c.plant(b, marks);
    out.push_back(MarkedLog{c.name, b.records()});
  }
  return out;
}

// Ignores case, so a marker is found after its text was lower-cased, as host names often are. The
// number plays no part: "/piimark-12/x" matches, while a text cut off within the word, such as
// "piimar", does not.
bool holds_marker(std::string_view text) {
  return base::to_lower(text).find("piimark") != std::string::npos;
}

// One object for the whole run, made at the first call, so the reference stays valid and callers
// can share it.
const protocol::ClientIdentity& test_identity() {
  static const protocol::ClientIdentity kIdentity{
      "0b5c7f3e-8a41-4d2f-9c6e-1f2a3b4c5d6e", "macos", "x86_64", "Y-Lorn", "0.9.9", "production"};
  return kIdentity;
}

namespace {

// Draws the parts of a generated session.
class Generator {
 public:
  // Every choice draws from this one random stream. A draw added or removed anywhere shifts all
  // later ones, so a given seed then stands for a different session.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Meant to be called once per Generator: clock, ids and records carry on, so a second call would
  // add to the first log. With 0 turns the log holds only the session start and the model
  // selection.
  std::vector<sl::LogEntry> run(int turns) {
    sl::SessionInit init;
    init.cwd = "/w";
    init.client_kind = "cli";
    init.origin = sl::SessionOrigin::kFresh;
    init.sandbox_mode = config::SandboxMode::kWorkspaceWrite;
    add(init);
    add(sl::ModelSelection{{"openai", "gpt-x", "high"}, 128000, config::LlmApi::kOpenAiResponses});
    for (int n = 1; n <= turns; ++n) turn(static_cast<uint64_t>(n), n == turns);
    return b_.records();
  }

 private:
  // Gives 0 to n - 1, so n must not be 0.
  uint64_t pick(uint64_t n) { return rng_() % n; }
  // chance(30) is true for the draws 0 to 29 out of 0 to 99.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  // Moves the clock on by 1 to 3000, so two ticks never give the same time.
  int64_t tick() {
    t_ += 1 + static_cast<int64_t>(pick(3000));
    return t_;
  }
  uint64_t add(sl::LogEntryType kind) { return b_.add(std::move(kind), tick()); }
  // One counter serves all prefixes, giving ids like c1, q2, job3, so an id is never used twice in
  // a log.
  std::string id(std::string_view prefix) { return std::string(prefix) + std::to_string(++ids_); }

  void turn(uint64_t n, bool last) {
    add(sl::TurnStart{n});
    protocol::Message prompt = derive::test::user(std::string(1 + pick(400), 'p'));
    // Hands the item queued in an earlier turn to this prompt and clears it, so each queued id is
    // used by one prompt at most.
    if (queued_) prompt.rpc_id = std::exchange(queued_, std::nullopt);
    add(sl::Message{n, 0, prompt});
    if (chance(40)) {
      add(sl::Message{n, 0, derive::test::with_source(derive::test::user("now"),
                                                      src::TimeContext{})});
    }
    const uint64_t steps = 1 + pick(4);
    // The flag marks the step that ends the turn; that step makes no tool calls.
    for (uint64_t s = 1; s <= steps; ++s) step(n, s, s == steps);
    if (chance(30)) add(sl::TodoUpdate{{{"tests", chance(50) ? "pending" : "completed"}}});
    if (chance(20)) add(sl::PlanMode{chance(50)});
    if (chance(15)) {
      // The goal id stays the same through the whole session, so later records speak of the same
      // goal, with the turn number as a value that grows.
      add(sl::GoalCreate{{goal_, n, "goal", chance(50) ? "active" : "blocked", 0, 3, std::nullopt}});
    }
    if (chance(25)) {
      // Kept for the next turn's prompt; in the last turn nothing takes it up, and the item stays
      // queued.
      queued_ = id("q");
      add(sl::QueuePush{*queued_, {protocol::content::ContentBlock::text("later")}});
    }
    // Now and then a turn the log never ends: the next one supersedes it.
    if (last ? chance(50) : chance(90)) add(sl::TurnEnd{n, "completed"});
  }

  void step(uint64_t n, uint64_t s, bool last) {
    add(sl::StepStart{n, s});
    if (chance(15)) {
      add(sl::LlmRetry{n, s, "openai", "r", config::RetryMode::kNormal, 1, 3, 500 + pick(2000), "x"});
    }
    // A failed step stops here: it gets no answer, no usage and no StepEnd, though a retry may
    // stand before the error. The turn goes on with its next step if there is one.
    if (chance(8)) {
      add(sl::StepError{n, s, "llm/stream-error", "reset", chance(50) ? "network" : "rate_limited",
                        chance(50) ? std::optional<uint16_t>(429) : std::nullopt});
      return;
    }
    const int64_t first = tick();
    // `add` ticks once more, so the record's own time is a little later than the first-token time
    // it carries.
    add(sl::FirstToken{n, s, first});
    std::vector<ContentBlock> blocks{ContentBlock::text(std::string(pick(900), 'a'))};
    if (chance(50)) {
      blocks.push_back(ContentBlock{protocol::message::ReasoningData{
          std::string(pick(300), 'r'), std::nullopt, std::nullopt, std::nullopt}});
    }
    protocol::Message answer = message(protocol::Role::kAssistant, std::move(blocks));
    answer.model = "gpt-x";
    add(sl::Message{n, s, answer});
    const int64_t end = tick();
    // Goes past `add` so that the record is stamped with the very time it carries as the stream's
    // end.
    b_.add(sl::StreamEnd{n, s, end, chance(20) ? pick(4000) : 0}, end);
    t_ = end;
    sl::Usage usage;
    usage.turn = n;
    usage.step = s;
    usage.input_tokens = pick(50000);
    usage.output_tokens = pick(4000);
    // Left unset the rest of the time, so logs with and without the optional counts both occur.
    if (chance(50)) usage.cache_read_tokens = pick(20000);
    if (chance(30)) usage.reasoning_tokens = pick(500);
    if (chance(15)) usage.web_search_requests = 1 + pick(3);
    add(usage);
    // A step that is not the last makes 1 to 3 calls, each followed by its result before the next
    // begins.
    if (!last) {
      const uint64_t calls = 1 + pick(3);
      for (uint64_t c = 0; c < calls; ++c) call(n, s);
      if (chance(20)) {
        add(sl::Message{n, s, derive::test::with_source(derive::test::user("reminder"),
                                                        src::RepeatToolReminder{3})});
      }
    }
    add(sl::StepEnd{n, s, last, last ? "stop" : "tool_use"});
  }

  void result(uint64_t n, uint64_t s, const std::string& call_id, std::string_view canonical,
              bool is_error = false) {
    // tool_result leaves turn and step at 0, so they are filled in before the record is added.
    sl::ToolResult r = tool_result(call_id, canonical, is_error);
    r.turn = n;
    r.step = s;
    add(std::move(r));
  }

  void call(uint64_t n, uint64_t s) {
    const std::string call_id = id("c");
    // Six numbers and two extensions make 12 possible paths, few enough that several calls often
    // touch the same file. It is drawn even for calls that use no file.
    const std::string file = "src/f" + std::to_string(pick(6)) + (chance(50) ? ".rs" : ".md");
    // Draws 0 to 12: the first twelve have their own case, and 12 goes to the default.
    switch (pick(13)) {
      case 0:
        add(tool_call(n, s, call_id, "read", R"({"file_path":")" + file + R"(","offset":3})"));
        result(n, s, call_id, R"({"lines_returned":10,"total_lines":120,"truncated":false})");
        break;
      case 1:
        add(tool_call(n, s, call_id, "write", R"({"file_path":")" + file + R"(","content":"abcdef"})"));
        result(n, s, call_id, R"({"action":"created"})");
        break;
      case 2:
        add(tool_call(n, s, call_id, "edit",
                      R"({"file_path":")" + file + R"(","old_string":"a","new_string":"bbbbb"})"));
        // Some edits fail, so an error result with a code can follow a call whose arguments were
        // in order.
        if (chance(30)) {
          result(n, s, call_id, R"({"error_code":"FS_STALE_VERSION"})", true);
        } else {
          result(n, s, call_id, R"({"applied":1})");
        }
        break;
      case 3:
        add(tool_call(n, s, call_id, chance(50) ? "grep" : "glob",
                      R"({"pattern":"p)" + std::to_string(pick(3)) + R"(","path":"src"})"));
        result(n, s, call_id, R"({"total_matches":4,"paths":["a","b"]})");
        break;
      case 4: shell(n, s, call_id); break;
      case 5:
        add(tool_call(n, s, call_id, "web_fetch", R"({"url":"https://docs.rs/x"})"));
        result(n, s, call_id, "{}", chance(20));
        break;
      case 6:
        add(tool_call(n, s, call_id, "web_search", R"({"queries":["a","b"]})"));
        result(n, s, call_id, R"({"results":[1,2,3]})");
        break;
      case 7:
        add(tool_call(n, s, call_id, "mcp__docs__lookup", R"({"q":"x"})"));
        result(n, s, call_id, "{}", chance(30));
        break;
      case 8:
        add(tool_call(n, s, call_id, "todo_write", R"({"todos":["a","b"]})"));
        result(n, s, call_id, "{}");
        break;
      case 9: subagent(n, s, call_id); break;
      case 10: cell(n, s, call_id); break;
      case 11: {
        add(tool_call(n, s, call_id, "ask_user_question", R"({"questions":["a"]})"));
        // The question is asked and settled between the call and its result, so the time waited
        // lies within the call.
        const std::string q = id("question");
        add(sl::UserQuestion{q, json::Value()});
        add(sl::UserQuestionSettled{q, chance(80) ? "answered" : "dismissed"});
        result(n, s, call_id, "{}");
        break;
      }
      default:
        // Asks for the output of the latest subagent job. That id is never cleared, so one job may
        // be asked about several times; before the first such job a plain get_goal call stands in.
        if (subagent_job_) {
          add(tool_call(n, s, call_id, "job_output",
                        R"({"job_id":")" + *subagent_job_ + R"(","wait":true})"));
          result(n, s, call_id, "{}");
        } else {
          add(tool_call(n, s, call_id, "get_goal"));
          result(n, s, call_id, "{}");
        }
        break;
    }
  }

  void shell(uint64_t n, uint64_t s, const std::string& call_id) {
    const char* commands[] = {"git status", "cargo test", "npm run build", "make -j4"};
    // Drawn once and kept, because the arguments and the records that follow must agree on it.
    const bool background = chance(40);
    add(tool_call(n, s, call_id, "bash",
                  std::string(R"({"command":")") + commands[pick(4)] + R"(","run_in_background":)" +
                      (background ? "true" : "false") + "}"));
    if (chance(25)) {
      const std::string a = id("ap");
      add(sl::ApprovalRequest{a, "bash", json::Value(), std::nullopt});
      // A denied call ends at once with an error result: the approval gets no settling record, and
      // no job starts even if the call asked for the background.
      if (chance(30)) {
        result(n, s, call_id, R"({"code":"approval_denied","denied":true})", true);
        return;
      }
      add(sl::ApprovalRequestSettled{a, "allow"});
    }
    if (background) {
      const std::string job = id("job");
      // The job's command is drawn anew, so it may differ from the one in the call.
      add(sl::JobStarted{job, "bash", commands[pick(4)]});
      // The call returns as soon as the job has started. Of such jobs 60% finish right here, about
      // 20% are kept for later and about 20% are never finished.
      result(n, s, call_id, R"({"job_id":")" + job + R"("})");
      // Finished within its turn, in a later one, or never.
      if (chance(60)) add(sl::JobFinished{job, chance(70) ? sl::SessionJobStatus::kCompleted
                                                          : sl::SessionJobStatus::kFailed});
      else if (chance(50)) open_jobs_.push_back(job);
      return;
    }
    result(n, s, call_id,
           chance(70) ? R"({"exit_code":0,"truncated":false})" : R"({"exit_code":2,"truncated":true})",
           chance(20));
    finish_some_jobs();
  }

  void finish_some_jobs() {
    // The list is tested first, so with no open job nothing is drawn from the random stream.
    if (open_jobs_.empty() || !chance(50)) return;
    // Finishes one job per call, the one added last, so older ones may stay open to the end of the
    // log. The finish is stamped in whatever turn is then running.
    add(sl::JobFinished{open_jobs_.back(), sl::SessionJobStatus::kCompleted});
    open_jobs_.pop_back();
  }

  void subagent(uint64_t n, uint64_t s, const std::string& call_id) {
    add(tool_call(n, s, call_id, "subagent", R"({"run_in_background":true})"));
    base::Uuid::Bytes bytes;
    // Taken from the seeded stream, one draw per byte, rather than from new_v4, so the child id
    // follows the seed.
    for (auto& x : bytes) x = static_cast<uint8_t>(rng_());
    const std::string child = base::Uuid::v4_from_bytes(bytes).to_string();
    add(sl::SubagentCatalog{child, "helper", chance(50) ? "one-shot" : "persistent"});
    if (chance(50)) {
      const std::string job = id("sj");
      add(sl::JobStarted{job, "subagent", "helper"});
      // Remembered for later job_output calls; a newer subagent job replaces it.
      subagent_job_ = job;
    }
    result(n, s, call_id, "{}");
    if (chance(30)) {
      // Names the same child as the catalog record, so the notice can be matched to its subagent.
      add(sl::Message{n, s, derive::test::with_source(derive::test::user("settled"),
                                                      src::SubagentSettled{child})});
    }
  }

  void cell(uint64_t n, uint64_t s, const std::string& call_id) {
    // The outer call comes first, because its id serves as the cell id of the dispatches that
    // follow; its result closes the group.
    add(tool_call(n, s, call_id, "exec", R"({"code":"x"})"));
    const uint64_t count = 1 + pick(3);
    for (uint64_t i = 0; i < count; ++i) {
      sl::CodeCellDispatch d = cell_call(call_id, chance(50) ? "read" : "grep",
                                         chance(80) ? sl::ToolOutcome::kOk : sl::ToolOutcome::kTimeout,
                                         pick(500), R"({"file_path":"a.rs","pattern":"p"})");
      // Replaces the fixed turn and step of `cell_call`. All dispatches of a cell share one call
      // id, so the index is what tells them apart.
      d.turn = n;
      d.step = s;
      d.index = static_cast<uint32_t>(i);
      add(std::move(d));
    }
    result(n, s, call_id, "{}");
  }

  std::mt19937_64 rng_;
  LogBuilder b_;
  // The time of the record added last; it only moves forward from kT0.
  int64_t t_ = kT0;
  uint64_t ids_ = 0;
  std::optional<std::string> queued_;
  std::optional<std::string> subagent_job_;
  // Background shell jobs still to be finished by `finish_some_jobs`; those left at the end stay
  // running in the log.
  std::vector<std::string> open_jobs_;
  // Fixed bytes, so the goal is the same in each session. 0x40 in the seventh place and 0x80 in
  // the ninth mark it as a version 4 id of the standard variant.
  base::Uuid goal_ = base::Uuid(base::Uuid::Bytes{1, 2, 3, 4, 5, 6, 0x40, 8, 0x80, 10, 11, 12, 13, 14, 15, 16});
};

}  // namespace

// Starts a new Generator for each call, so nothing carries over between logs and the same seed
// repeats the same draws.
std::vector<sl::LogEntry> generated_log(uint64_t seed, int turns) {
  return Generator(seed).run(turns);
}

}  // namespace brelm::trace::test

namespace brelm::trace {
// GoogleTest finds this through the argument's namespace, so it has to stand outside `test`. A
// failed comparison of two models then prints their dumps, each starting on a new line, rather
// than raw bytes.
void PrintTo(const BehaviorModel& model, std::ostream* os) { *os << "\n" << test::dump(model); }
}  // namespace brelm::trace
