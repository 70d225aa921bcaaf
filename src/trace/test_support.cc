#include "trace/test_support.h"

#include <gtest/gtest.h>

#include <ostream>

namespace brelm::trace::test {

namespace {

// Writes "prefix.name=value" lines.
class Dumper {
 public:
  explicit Dumper(std::string& out) : out_(out) {}

  void put(std::string_view path, std::string_view v) { line(path, std::string(v)); }
  void put(std::string_view path, const std::string& v) { line(path, v); }
  void put(std::string_view path, const char* v) { line(path, v); }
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
    if (v) put(path, *v);
  }
  void put(std::string_view path, const std::vector<std::string>& v) {
    for (size_t i = 0; i < v.size(); ++i) put(std::string(path) + "." + std::to_string(i), v[i]);
  }

 private:
  void line(std::string_view path, const std::string& value) {
    out_ += path;
    out_ += '=';
    out_ += value;
    out_ += '\n';
  }
  std::string& out_;
};

#define F(obj, field) d.put(p + #field, obj.field)

void dump_event(Dumper& d, const std::string& p, const BehaviorEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        F(e, turn);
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

void put_args(std::vector<std::pair<std::string, std::string>>& out, const std::string& p,
              const ToolArgs& a) {
  out.emplace_back(p + "arguments", a.arguments.dump());
  if (a.target_kind) out.emplace_back(p + "entity key", a.target_key);
  if (a.file_extension) out.emplace_back(p + "file_extension", std::string(*a.file_extension));
  if (a.web_domain) out.emplace_back(p + "web_domain", std::string(*a.web_domain));
  if (a.lookup_id) {
    out.emplace_back(p + (a.lookup == ToolArgs::Lookup::kJob ? "job id" : "child id"),
                     *a.lookup_id);
  }
  if (a.program) out.emplace_back(p + "program", std::string(*a.program));
}

}  // namespace

std::string dump(const BehaviorModel& m) {
  std::string out;
  Dumper d(out);
  {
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
    dump_event(d, "event." + std::to_string(i) + ".", m.events[i]);
  }
  return out;
}

#undef F

std::vector<std::pair<std::string, std::string>> record_texts(const FoldRecord& record) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto add = [&out](std::string field, std::string_view text) {
    out.emplace_back(std::move(field), std::string(text));
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        namespace r = reduced;
        if constexpr (std::is_same_v<K, r::Message>) {
          add("source_kind", k.source_kind);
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
          add("call id", k->call_id);
          add("name", k->name);
          put_args(out, "", k->args);
        } else if constexpr (std::is_same_v<K, Boxed<r::ToolResult>>) {
          add("call id", k->call_id);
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

json::Value js(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

BehaviorModel fold_of(const std::vector<sl::LogEntry>& records) {
  return fold(std::span<const sl::LogEntry>(records), std::nullopt);
}

void run_log_cases(std::span<const LogCase> cases) {
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    derive::test::LogBuilder b;
    c.build(b);
    const BehaviorModel model = fold_of(b.records());
    c.expect(model);
    EXPECT_EQ(model, fold_of(b.records()));
  }
}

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

const BehaviorEntity& entity(const BehaviorModel& model, std::string_view id) {
  for (const BehaviorEntity& e : model.entities) {
    if (e.entity_id == id) return e;
  }
  ADD_FAILURE() << "no entity " << id;
  static const BehaviorEntity kNone;
  return kNone;
}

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

sl::ToolResult tool_result(std::string id, std::string_view canonical_json, bool is_error) {
  protocol::ToolResultData data;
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
  d.turn = 1;
  d.step = 2;
  d.cell_id = std::move(cell);
  d.call_id = d.cell_id + "-call";
  d.tool_name = std::move(tool);
  d.arguments = js(arguments_json);
  d.args_truncated = args_truncated;
  d.outcome = outcome;
  d.duration_ms = duration_ms;
  return d;
}

}  // namespace brelm::trace::test

namespace brelm::trace {
void PrintTo(const BehaviorModel& model, std::ostream* os) { *os << "\n" << test::dump(model); }
}  // namespace brelm::trace
