#include "trace/behavior_records.h"

#include <charconv>

#include "json/writer.h"
#include "trace/compact.h"

namespace brelm::trace {

namespace {

// The members of one object, by rule: always, when present, when not 0,
// only when true.
class Fields {
 public:
  explicit Fields(json::Writer& w) : w_(w) {}

  void str(std::string_view key, std::string_view v) {
    w_.key(key);
    w_.write_string(v);
  }
  void str(std::string_view key, const std::string& v) { str(key, std::string_view(v)); }
  void str(std::string_view key, const std::optional<std::string>& v) {
    if (v) str(key, *v);
  }
  void u64(std::string_view key, uint64_t v) {
    w_.key(key);
    w_.write_u64(v);
  }
  void u64(std::string_view key, const std::optional<uint64_t>& v) {
    if (v) u64(key, *v);
  }
  void u64(std::string_view key, const std::optional<uint32_t>& v) {
    if (v) u64(key, *v);
  }
  void u64(std::string_view key, const std::optional<uint16_t>& v) {
    if (v) u64(key, *v);
  }
  void nonzero(std::string_view key, uint64_t v) {
    if (v != 0) u64(key, v);
  }
  void i64(std::string_view key, int64_t v) {
    w_.key(key);
    w_.write_i64(v);
  }
  void i64(std::string_view key, const std::optional<int64_t>& v) {
    if (v) i64(key, *v);
  }
  void boolean(std::string_view key, bool v) {
    w_.key(key);
    w_.write_bool(v);
  }
  void boolean(std::string_view key, const std::optional<bool>& v) {
    if (v) boolean(key, *v);
  }
  void only_true(std::string_view key, bool v) {
    if (v) boolean(key, true);
  }

  // An array of `items`, each written by `one`; left out when empty unless
  // `always`.
  template <class T, class F>
  void array(std::string_view key, const std::vector<T>& items, F&& one, bool always = false) {
    if (items.empty() && !always) return;
    w_.key(key);
    w_.begin_array();
    for (const T& item : items) one(w_, item);
    w_.end_array();
  }

  json::Writer& writer() { return w_; }

 private:
  json::Writer& w_;
};

// Writes an object whose members `body` puts in.
template <class F>
void object(json::Writer& w, F&& body) {
  w.begin_object();
  Fields f(w);
  body(f);
  w.end_object();
}

void token_usage(json::Writer& w, const TraceTokenUsage& u) {
  object(w, [&u](Fields& f) {
    f.u64("input_tokens_total", u.input_tokens_total);
    f.u64("input_tokens_cached", u.input_tokens_cached);
    f.u64("output_tokens", u.output_tokens);
    f.u64("reasoning_tokens", u.reasoning_tokens);
  });
}

void injected(json::Writer& w, const TraceInjected& i) {
  object(w, [&i](Fields& f) {
    f.str("injected_at", i.injected_at);
    f.str("context_kind", i.context_kind);
    f.u64("context_tokens", i.context_tokens);
    f.str("related_session_id", i.related_session_id);
  });
}

void tool_call(json::Writer& w, const TraceToolCall& c) {
  object(w, [&c](Fields& f) {
    f.str("tool_name", c.tool_name);
    f.str("operation", c.operation);
    f.str("started_at", c.started_at);
    f.i64("duration_ms", c.duration_ms);
    f.str("target_entity_id", c.target_entity_id);
    f.str("target_entity_kind", c.target_entity_kind);
    f.u64("target_access_count", c.target_access_count);
    f.str("file_extension", c.file_extension);
    f.boolean("path_is_relative", c.path_is_relative);
    f.u64("path_depth", c.path_depth);
    f.str("web_domain", c.web_domain);
    f.str("subagent_mode", c.subagent_mode);
    f.str("child_session_id", c.child_session_id);
    f.str("program_name", c.program_name);
    if (!c.arguments.empty()) {
      json::Writer& w = f.writer();
      w.key("arguments");
      w.begin_object();
      for (const auto& [name, value] : c.arguments) {
        w.key(name);
        w.write_value(value);
      }
      w.end_object();
    }
    f.boolean("ran_in_background", c.ran_in_background);
    f.boolean("succeeded", c.succeeded);
    f.str("error_code", c.error_code);
    f.only_true("still_running", c.still_running);
    if (c.tracked_job) {
      const TrackedJob& job = *c.tracked_job;
      f.writer().key("tracked_job");
      object(f.writer(), [&job](Fields& j) {
        j.str("job_status", job.job_status);
        j.i64("duration_ms", job.duration_ms);
        j.u64("session_log_seq", job.session_log_seq);
      });
    }
    f.nonzero("session_log_seq", c.session_log_seq);
    if (c.result_shape) {
      f.writer().key("result_shape");
      f.writer().write_value(*c.result_shape);
    }
    f.u64("replaced_text_tokens", c.replaced_text_tokens);
    f.u64("replacement_text_tokens", c.replacement_text_tokens);
    f.u64("written_content_tokens", c.written_content_tokens);
    f.str("via", c.via);
    f.str("cell_id", c.cell_id);
    f.nonzero("nested_calls", c.nested_calls);
    f.nonzero("nested_omitted", c.nested_omitted);
  });
}

void step(json::Writer& w, const TraceStep& s, bool with_calls) {
  object(w, [&s, with_calls](Fields& f) {
    f.u64("step_number", s.step_number);
    f.str("started_at", s.started_at);
    f.i64("duration_ms", s.duration_ms);
    f.i64("time_to_first_token_ms", s.time_to_first_token_ms);
    if (s.token_usage) {
      f.writer().key("token_usage");
      token_usage(f.writer(), *s.token_usage);
    }
    f.u64("reasoning_text_tokens", s.reasoning_text_tokens);
    f.u64("response_text_tokens", s.response_text_tokens);
    f.u64("llm_retry_count", s.llm_retry_count);
    f.u64("llm_retry_delay_ms", s.llm_retry_delay_ms);
    f.str("llm_finish_reason", s.llm_finish_reason);
    if (s.llm_error) {
      const TraceLlmError& e = *s.llm_error;
      f.writer().key("llm_error");
      object(f.writer(), [&e](Fields& x) {
        x.str("error_code", e.error_code);
        x.str("error_kind", e.error_kind);
        x.u64("http_status", e.http_status);
        x.nonzero("message_tokens", e.message_tokens);
      });
    }
    if (s.provider_server_tools) {
      const ServerToolUse& t = *s.provider_server_tools;
      f.writer().key("provider_server_tools");
      object(f.writer(), [&t](Fields& x) {
        x.u64("web_search_count", t.web_search_count);
        x.u64("web_fetch_count", t.web_fetch_count);
        x.u64("stall_ms", t.stall_ms);
      });
    }
    f.only_true("still_running", s.still_running);
    f.array("context_injected_before_step", s.context_injected_before_step, injected);
    f.u64("tool_call_count", s.tool_call_count);
    if (with_calls) f.array("tool_calls", s.tool_calls, tool_call);
  });
}

void time_breakdown(json::Writer& w, const TimeBreakdown& b) {
  object(w, [&b](Fields& f) {
    f.i64("waiting_for_user", b.waiting_for_user);
    f.i64("running_tools", b.running_tools);
    f.i64("waiting_for_subagents", b.waiting_for_subagents);
    f.i64("waiting_for_llm_first_token", b.waiting_for_llm_first_token);
    f.i64("llm_streaming", b.llm_streaming);
    f.i64("provider_server_tools", b.provider_server_tools);
    f.i64("waiting_for_background_jobs", b.waiting_for_background_jobs);
    f.i64("idle_unaccounted", b.idle_unaccounted);
  });
}

void turn_head(Fields& f, const TraceTurn& t) {
  f.u64("turn_number", t.turn_number);
  f.str("started_at", t.started_at);
}

void turn_route(Fields& f, const TraceTurn& t) {
  f.u64("input_message_tokens", t.input_message_tokens);
  f.str("llm_model", t.llm_model);
  f.str("reasoning_effort", t.reasoning_effort);
  f.str("llm_api", t.llm_api);
}

void turn(json::Writer& w, const TraceTurn& t) {
  object(w, [&t](Fields& f) {
    turn_head(f, t);
    f.str("ended_at", t.ended_at);
    f.i64("duration_ms", t.duration_ms);
    f.str("turn_outcome", t.turn_outcome);
    f.only_true("still_running", t.still_running);
    f.str("triggered_by", t.triggered_by);
    turn_route(f, t);
    f.u64("llm_step_count", t.llm_step_count);
    f.writer().key("token_usage");
    token_usage(f.writer(), t.token_usage);
    f.writer().key("time_breakdown_ms");
    time_breakdown(f.writer(), t.time_breakdown_ms);
    f.array(
        "tool_stats", t.tool_stats,
        [](json::Writer& w, const ToolStat& s) {
          object(w, [&s](Fields& x) {
            x.str("tool_name", s.tool_name);
            x.u64("call_count", s.call_count);
            x.u64("failed_count", s.failed_count);
            x.i64("duration_ms", s.duration_ms);
          });
        },
        true);
    f.array(
        "tool_errors", t.tool_errors,
        [](json::Writer& w, const ToolErrorCount& e) {
          object(w, [&e](Fields& x) {
            x.str("tool_name", e.tool_name);
            x.str("error_code", e.error_code);
            x.u64("count", e.count);
          });
        },
        true);
    f.array("queued_prompts", t.queued_prompts, [](json::Writer& w, const QueuedPrompt& q) {
      object(w, [&q](Fields& x) {
        x.str("queued_at", q.queued_at);
        x.i64("waited_ms", q.waited_ms);
      });
    });
    f.array("injected_context_summary", t.injected_context_summary,
            [](json::Writer& w, const InjectedSummary& s) {
              object(w, [&s](Fields& x) {
                x.str("context_kind", s.context_kind);
                x.u64("count", s.count);
                x.u64("total_context_tokens", s.total_context_tokens);
              });
            });
    f.array("unbound_background_jobs", t.unbound_background_jobs,
            [](json::Writer& w, const TraceJob& j) {
              object(w, [&j](Fields& x) {
                x.str("started_at", j.started_at);
                x.i64("duration_ms", j.duration_ms);
                x.str("job_kind", j.job_kind);
                x.str("program_name", j.program_name);
                x.str("job_status", j.job_status);
                x.str("entity_id", j.entity_id);
                x.only_true("still_running", j.still_running);
                x.u64("session_log_seq", j.session_log_seq);
              });
            });
    f.array("user_waits", t.user_waits, [](json::Writer& w, const TraceWait& v) {
      object(w, [&v](Fields& x) {
        x.str("started_at", v.started_at);
        x.i64("duration_ms", v.duration_ms);
        x.str("wait_kind", v.wait_kind);
        x.str("wait_outcome", v.wait_outcome);
      });
    });
    f.array("subagent_spawns", t.subagent_spawns, [](json::Writer& w, const TraceSpawn& s) {
      object(w, [&s](Fields& x) {
        x.str("spawned_at", s.spawned_at);
        x.str("entity_id", s.entity_id);
        x.str("subagent_mode", s.subagent_mode);
        x.str("child_session_id", s.child_session_id);
      });
    });
    f.array("todo_updates", t.todo_updates, [](json::Writer& w, const TraceTodo& d) {
      object(w, [&d](Fields& x) {
        x.str("updated_at", d.updated_at);
        x.u64("item_count", d.item_count);
        x.u64("pending_count", d.pending_count);
        x.u64("in_progress_count", d.in_progress_count);
        x.u64("completed_count", d.completed_count);
        x.array("changes", d.changes,
                [](json::Writer& w, const std::string& c) { w.write_string(c); });
      });
    });
    f.array("goal_updates", t.goal_updates, [](json::Writer& w, const TraceGoal& g) {
      object(w, [&g](Fields& x) {
        x.str("updated_at", g.updated_at);
        x.str("goal_action", g.goal_action);
        x.str("goal_phase", g.goal_phase);
        x.u64("goal_revision", g.goal_revision);
      });
    });
    f.array("plan_mode_changes", t.plan_mode_changes, [](json::Writer& w, const PlanToggle& p) {
      object(w, [&p](Fields& x) {
        x.str("changed_at", p.changed_at);
        x.boolean("plan_mode_active", p.plan_mode_active);
      });
    });
    f.array("llm_steps", t.llm_steps,
            [](json::Writer& w, const TraceStep& s) { step(w, s, true); });
  });
}

void append_decimal(std::string& out, uint64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Builds the records of one call, skipping those already written.
class Assembler {
 public:
  Assembler(const CompactTrace& trace, const base::Uuid& session_id, int64_t now,
            const AlreadyWritten& written)
      : trace_(trace), sid_(session_id.to_string()), now_(iso(now)), written_(written) {}

  // The id of the next record: the session id and `parts`.
  template <class... Parts>
  std::string_view id(const Parts&... parts) {
    id_ = sid_;
    (put(parts), ...);
    return id_;
  }

  // Adds the record of the id made last, unless it is written already.
  template <class Body>
  void add(std::string_view type, std::string_view occurred_at, DeviceForm device,
           std::optional<uint64_t> turn, std::optional<uint64_t> step, Body&& body) {
    if (written_ && written_(id_)) return;
    envelope_.clear();
    RecordEnvelope e;
    e.record_type = type;
    e.record_id = id_;
    e.occurred_at = occurred_at;
    e.written_at = now_;
    e.session_id = sid_;
    e.root_session_id = trace_.session.root_session_id;
    e.device = &trace_.session.identity;
    e.turn_number = turn;
    e.step_number = step;
    write_envelope(envelope_, e, device);
    body_.clear();
    body(body_);
    if (std::optional<std::string> line = join_record_json(envelope_, body_)) {
      out_.push_back(BehaviorRecord{id_, std::move(*line)});
    }
  }

  const std::string& now() const { return now_; }
  std::vector<BehaviorRecord> take() { return std::move(out_); }

 private:
  void put(std::string_view text) { id_ += text; }
  void put(uint64_t n) { append_decimal(id_, n); }

  const CompactTrace& trace_;
  const std::string sid_;
  const std::string now_;
  const AlreadyWritten& written_;
  std::string id_;
  std::string envelope_;
  std::string body_;
  std::vector<BehaviorRecord> out_;
};

}  // namespace

void write_envelope(std::string& out, const RecordEnvelope& e, DeviceForm device) {
  json::Writer w(out);
  object(w, [&e, device](Fields& f) {
    f.str("log_schema", e.log_schema);
    f.str("record_type", e.record_type);
    f.str("record_id", e.record_id);
    f.str("occurred_at", e.occurred_at);
    f.str("written_at", e.written_at);
    f.str("session_id", e.session_id);
    f.str("root_session_id", e.root_session_id);
    const protocol::ClientIdentity& d = *e.device;
    f.writer().key("device");
    object(f.writer(), [&d, device](Fields& x) {
      x.str("installation_id", d.installation_id);
      if (device == DeviceForm::kFull) {
        x.str("os", d.os);
        x.str("cpu_arch", d.cpu_arch);
        x.str("product", d.product);
      }
      x.str("product_version", d.product_version);
      x.str("deployment_label", d.deployment_label);
    });
    f.u64("turn_number", e.turn_number);
    f.u64("step_number", e.step_number);
  });
}

void write_session_opened_body(std::string& out, const TraceSession& s) {
  json::Writer w(out);
  object(w, [&s](Fields& f) {
    f.str("session_origin", s.session_origin);
    f.str("parent_session_id", s.parent_session_id);
    f.u64("agent_depth", s.agent_depth);
    f.boolean("continuable", s.continuable);
    f.str("client_kind", s.client_kind);
    f.str("llm_provider", s.llm_provider);
    f.str("llm_api", s.llm_api);
    f.str("sandbox_mode", s.sandbox_mode);
    f.str("approval_policy", s.approval_policy);
    f.str("agent_preset", s.agent_preset);
  });
}

void write_turn_started_body(std::string& out, const TraceTurn& t) {
  json::Writer w(out);
  object(w, [&t](Fields& f) {
    turn_head(f, t);
    f.str("triggered_by", t.triggered_by);
    turn_route(f, t);
  });
}

void write_step(std::string& out, const TraceStep& s, bool tool_calls) {
  json::Writer w(out);
  step(w, s, tool_calls);
}

void write_tool_call(std::string& out, const TraceToolCall& c) {
  json::Writer w(out);
  tool_call(w, c);
}

void write_turn(std::string& out, const TraceTurn& t) {
  json::Writer w(out);
  turn(w, t);
}

void write_summary(std::string& out, const TraceSummary& s) {
  json::Writer w(out);
  object(w, [&s](Fields& f) {
    f.str("llm_model_last_used", s.llm_model_last_used);
    f.u64("session_title_tokens", s.session_title_tokens);
    f.boolean("plan_mode_active", s.plan_mode_active);
    f.u64("turn_count", s.turn_count);
    f.u64("llm_step_count", s.llm_step_count);
    f.i64("total_turn_duration_ms", s.total_turn_duration_ms);
    f.writer().key("token_usage");
    token_usage(f.writer(), s.token_usage);
    f.u64("tool_call_count", s.tool_call_count);
    f.u64("failed_tool_call_count", s.failed_tool_call_count);
    const EntityCounts& c = s.entity_counts;
    f.writer().key("entity_counts");
    object(f.writer(), [&c](Fields& x) {
      x.u64("file", c.file);
      x.u64("search", c.search);
      x.u64("web", c.web);
      x.u64("shell", c.shell);
      x.u64("subagent", c.subagent);
    });
    f.array("child_session_ids", s.child_session_ids,
            [](json::Writer& w, const std::string& id) { w.write_string(id); });
    f.str("last_turn_outcome", s.last_turn_outcome);
  });
}

void write_token_usage(std::string& out, const TraceTokenUsage& u) {
  json::Writer w(out);
  token_usage(w, u);
}

std::optional<std::string> join_record_json(std::string_view envelope, std::string_view body) {
  const auto is_object = [](std::string_view t) {
    return t.size() >= 2 && t.front() == '{' && t.back() == '}';
  };
  if (!is_object(envelope) || !is_object(body)) return std::nullopt;
  const std::string_view e = envelope.substr(1, envelope.size() - 2);
  const std::string_view b = body.substr(1, body.size() - 2);
  std::string line;
  line.reserve(e.size() + b.size() + 3);
  line += '{';
  line += e;
  if (!b.empty()) {
    line += ',';
    line += b;
  }
  line += '}';
  return line;
}

std::vector<BehaviorRecord> final_records(const CompactTrace& trace, const base::Uuid& session_id,
                                          uint32_t opening_number, int64_t now,
                                          const AlreadyWritten& written) {
  Assembler a(trace, session_id, now, written);
  if (trace.session.initialized || !trace.turns.empty()) {
    a.id("/opened/", uint64_t{opening_number});
    a.add("session_opened", a.now(), DeviceForm::kFull, std::nullopt, std::nullopt,
          [&trace](std::string& out) { write_session_opened_body(out, trace.session); });
  }
  // The summary after each finished turn covers that turn and all before
  // it, running or not; its title, model and plan mode are the session's.
  SummaryTotals totals(trace.summary);
  for (const TraceTurn& t : trace.turns) {
    totals.add(t);
    const uint64_t n = t.turn_number;
    const bool running = t.still_running;
    if (t.triggered_by || !t.llm_steps.empty() || !running) {
      a.id("/turn/", n, "/started");
      a.add("turn_started", t.started_at, DeviceForm::kShort, std::nullopt, std::nullopt,
            [&t](std::string& out) { write_turn_started_body(out, t); });
    }
    const uint64_t last_step = t.llm_steps.empty() ? 0 : t.llm_steps.back().step_number;
    for (const TraceStep& s : t.llm_steps) {
      const uint64_t m = s.step_number;
      // The last step of a running turn may still get calls and context.
      if (!s.still_running && (!running || m < last_step)) {
        a.id("/turn/", n, "/step/", m);
        a.add("llm_step", s.started_at, DeviceForm::kShort, n, std::nullopt,
              [&s](std::string& out) { write_step(out, s, false); });
      }
      for (size_t k = 0; k < s.tool_calls.size(); ++k) {
        const TraceToolCall& c = s.tool_calls[k];
        if (c.still_running || (c.tracked_job && c.tracked_job->job_status == "running")) continue;
        a.id("/turn/", n, "/step/", m, "/tool_call/", uint64_t{k});
        a.add("tool_call", c.started_at, DeviceForm::kShort, n, m,
              [&c](std::string& out) { write_tool_call(out, c); });
      }
    }
    if (running) continue;
    a.id("/turn/", n, "/ended");
    a.add("turn_ended", t.started_at, DeviceForm::kShort, std::nullopt, std::nullopt,
          [&t](std::string& out) { write_turn(out, t); });
    a.id("/summary/after_turn/", n);
    a.add("session_summary", a.now(), DeviceForm::kShort, std::nullopt, std::nullopt,
          [&totals](std::string& out) { write_summary(out, totals.current()); });
  }
  return a.take();
}

}  // namespace brelm::trace
