#include "trace/behavior_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "base/json_string.h"
#include "json/number.h"
#include "json/writer.h"
#include "trace/compact.h"

namespace brelm::trace {

namespace {

// Whether `text` goes into a JSON string as it is. Eight bytes at a time:
// the names and ids it sees are short, and a byte loop cost more than the
// copy it guards. Each test below is exact for "some byte of the word".
bool nothing_to_escape(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if ((((w - kOnes * 0x20) & ~w & kHigh) != 0) || has_zero(w ^ (kOnes * '"')) ||
        has_zero(w ^ (kOnes * '\\'))) {
      return false;
    }
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// The members of one object, appended to `out` by rule: always, when
// present, when not 0, only when true. Keys are this file's own names,
// written as they are.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  // Continues an object whose "{" and first members are in `out` already.
  Obj(std::string& out, bool has_members) : out_(out), first_(!has_members) {}
  void end() { out_ += '}'; }

  // Appends ,"k": (no comma before the first member) in one piece. Keys
  // are this file's literals, so their lengths are known when compiled.
  template <size_t N>
  std::string& key(const char (&k)[N]) {
    char buf[N + 3];
    buf[0] = ',';
    buf[1] = '"';
    std::memcpy(buf + 2, k, N - 1);
    buf[N + 1] = '"';
    buf[N + 2] = ':';
    const size_t skip = first_ ? 1 : 0;
    out_.append(buf + skip, N + 3 - skip);
    first_ = false;
    return out_;
  }

  // A key that is not one of this file's names, quoted as outside text.
  std::string& quoted_key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    base::append_json_string(out_, k);
    out_ += ':';
    return out_;
  }

  template <size_t N>
  void str(const char (&k)[N], std::string_view v) {
    // Most values are short labels and ids with nothing to escape: those
    // go in one piece with their quotes.
    constexpr size_t kShort = 62;
    if (v.size() <= kShort && nothing_to_escape(v)) {
      char buf[kShort + 2];
      buf[0] = '"';
      std::memcpy(buf + 1, v.data(), v.size());
      buf[v.size() + 1] = '"';
      key(k).append(buf, v.size() + 2);
    } else {
      base::append_json_string(key(k), v);
    }
  }
  template <size_t N>
  void str(const char (&k)[N], const std::string& v) {
    str(k, std::string_view(v));
  }
  template <size_t N>
  void str(const char (&k)[N], const std::optional<std::string>& v) {
    if (v) str(k, std::string_view(*v));
  }
  template <size_t N>
  void str(const char (&k)[N], const std::optional<std::string_view>& v) {
    if (v) str(k, *v);
  }
  // An instant as `iso` text.
  template <size_t N>
  void instant(const char (&k)[N], int64_t ms) {
    std::string& out = key(k);
    out += '"';
    append_iso(out, ms);
    out += '"';
  }
  template <size_t N>
  void instant(const char (&k)[N], const std::optional<int64_t>& ms) {
    if (ms) instant(k, *ms);
  }
  template <size_t N>
  void u64(const char (&k)[N], uint64_t v) {
    json::append_u64(key(k), v);
  }
  template <size_t N, class I>
  void u64(const char (&k)[N], const std::optional<I>& v) {
    if (v) u64(k, uint64_t{*v});
  }
  template <size_t N>
  void nonzero(const char (&k)[N], uint64_t v) {
    if (v != 0) u64(k, v);
  }
  template <size_t N>
  void i64(const char (&k)[N], int64_t v) {
    json::append_i64(key(k), v);
  }
  template <size_t N>
  void i64(const char (&k)[N], const std::optional<int64_t>& v) {
    if (v) i64(k, *v);
  }
  template <size_t N>
  void boolean(const char (&k)[N], bool v) {
    key(k) += v ? "true" : "false";
  }
  template <size_t N>
  void boolean(const char (&k)[N], const std::optional<bool>& v) {
    if (v) boolean(k, *v);
  }
  template <size_t N>
  void only_true(const char (&k)[N], bool v) {
    if (v) boolean(k, true);
  }
  // An array of `items`, each appended by `one`; left out when empty
  // unless `always`.
  template <size_t N, class T, class F>
  void array(const char (&k)[N], const std::vector<T>& items, F&& one, bool always = false) {
    if (items.empty() && !always) return;
    key(k) += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      one(out_, items[i]);
    }
    out_ += ']';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void string_item(std::string& out, const std::string& s) { base::append_json_string(out, s); }

// The members of `o` that `keep` lets through, as an object in key order.
template <class Keep>
void object_members(std::string& out, const json::Object& o, Keep&& keep) {
  Obj x(out);
  for (const auto& [name, value] : o) {
    if (!keep(name, value)) continue;
    json::Writer w(x.quoted_key(name));
    w.write_value(value);
  }
  x.end();
}

void token_usage(std::string& out, const TraceTokenUsage& u) {
  Obj o(out);
  o.u64("input_tokens_total", u.input_tokens_total);
  o.u64("input_tokens_cached", u.input_tokens_cached);
  o.u64("output_tokens", u.output_tokens);
  o.u64("reasoning_tokens", u.reasoning_tokens);
  o.end();
}

void injected(std::string& out, const TraceInjected& i) {
  Obj o(out);
  o.instant("injected_at", i.injected_at);
  o.str("context_kind", i.context_kind);
  o.u64("context_tokens", i.context_tokens);
  o.str("related_session_id", i.related_session_id);
  o.end();
}

void tool_call(std::string& out, const TraceToolCall& c) {
  Obj o(out);
  o.str("tool_name", c.tool_name);
  o.str("operation", c.operation);
  o.instant("started_at", c.started_at);
  o.i64("duration_ms", c.duration_ms);
  o.str("target_entity_id", c.target_entity_id);
  o.str("target_entity_kind", c.target_entity_kind);
  o.u64("target_access_count", c.target_access_count);
  o.str("file_extension", c.file_extension);
  o.boolean("path_is_relative", c.path_is_relative);
  o.u64("path_depth", c.path_depth);
  o.str("web_domain", c.web_domain);
  o.str("subagent_mode", c.subagent_mode);
  o.str("child_session_id", c.child_session_id);
  o.str("program_name", c.program_name);
  if (c.arguments && !c.arguments->empty()) {
    object_members(o.key("arguments"), *c.arguments, [](const std::string&, const json::Value&) {
      return true;
    });
  }
  o.boolean("ran_in_background", c.ran_in_background);
  o.boolean("succeeded", c.succeeded);
  o.str("error_code", c.error_code);
  o.only_true("still_running", c.still_running);
  if (c.tracked_job) {
    const TrackedJob& job = *c.tracked_job;
    Obj j(o.key("tracked_job"));
    j.str("job_status", job.job_status);
    j.i64("duration_ms", job.duration_ms);
    j.u64("session_log_seq", job.session_log_seq);
    j.end();
  }
  o.nonzero("session_log_seq", c.session_log_seq);
  if (c.result_shape) object_members(o.key("result_shape"), *c.result_shape, shown_result_member);
  o.u64("replaced_text_tokens", c.replaced_text_tokens);
  o.u64("replacement_text_tokens", c.replacement_text_tokens);
  o.u64("written_content_tokens", c.written_content_tokens);
  o.str("via", c.via);
  o.str("cell_id", c.cell_id);
  o.nonzero("nested_calls", c.nested_calls);
  o.nonzero("nested_omitted", c.nested_omitted);
  o.end();
}

// A step up to its tool call count, the object left open.
void step_head(std::string& out, const TraceStep& s) {
  Obj o(out);
  o.u64("step_number", s.step_number);
  o.instant("started_at", s.started_at);
  o.i64("duration_ms", s.duration_ms);
  o.i64("time_to_first_token_ms", s.time_to_first_token_ms);
  if (s.token_usage) token_usage(o.key("token_usage"), *s.token_usage);
  o.u64("reasoning_text_tokens", s.reasoning_text_tokens);
  o.u64("response_text_tokens", s.response_text_tokens);
  o.u64("llm_retry_count", s.llm_retry_count);
  o.u64("llm_retry_delay_ms", s.llm_retry_delay_ms);
  o.str("llm_finish_reason", s.llm_finish_reason);
  if (s.llm_error) {
    const TraceLlmError& e = *s.llm_error;
    Obj x(o.key("llm_error"));
    x.str("error_code", e.error_code);
    x.str("error_kind", e.error_kind);
    x.u64("http_status", e.http_status);
    x.nonzero("message_tokens", e.message_tokens);
    x.end();
  }
  if (s.provider_server_tools) {
    const ServerToolUse& t = *s.provider_server_tools;
    Obj x(o.key("provider_server_tools"));
    x.u64("web_search_count", t.web_search_count);
    x.u64("web_fetch_count", t.web_fetch_count);
    x.u64("stall_ms", t.stall_ms);
    x.end();
  }
  o.only_true("still_running", s.still_running);
  o.array("context_injected_before_step", s.context_injected_before_step, injected);
  o.u64("tool_call_count", s.tool_call_count);
}

// Closes a step whose head `out` ends with, adding its calls' texts.
template <class Calls, class One>
void step_tail(std::string& out, const Calls& calls, One&& one) {
  if (!calls.empty()) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i > 0) out += ',';
      one(out, calls[i]);
    }
    out += ']';
  }
  out += '}';
}

void step(std::string& out, const TraceStep& s) {
  step_head(out, s);
  step_tail(out, s.tool_calls, tool_call);
}

void turn_head(Obj& o, const TraceTurn& t) {
  o.u64("turn_number", t.turn_number);
  o.instant("started_at", t.started_at);
}

void turn_route(Obj& o, const TraceTurn& t) {
  o.u64("input_message_tokens", t.input_message_tokens);
  o.str("llm_model", t.llm_model);
  o.str("reasoning_effort", t.reasoning_effort);
  o.str("llm_api", t.llm_api);
}

// A turn up to its plan-mode changes, the object left open.
void turn_body(std::string& out, const TraceTurn& t) {
  Obj o(out);
  turn_head(o, t);
  o.instant("ended_at", t.ended_at);
  o.i64("duration_ms", t.duration_ms);
  o.str("turn_outcome", t.turn_outcome);
  o.only_true("still_running", t.still_running);
  o.str("triggered_by", t.triggered_by);
  turn_route(o, t);
  o.u64("llm_step_count", t.llm_step_count);
  token_usage(o.key("token_usage"), t.token_usage);
  {
    const TimeBreakdown& b = t.time_breakdown_ms;
    Obj x(o.key("time_breakdown_ms"));
    x.i64("waiting_for_user", b.waiting_for_user);
    x.i64("running_tools", b.running_tools);
    x.i64("waiting_for_subagents", b.waiting_for_subagents);
    x.i64("waiting_for_llm_first_token", b.waiting_for_llm_first_token);
    x.i64("llm_streaming", b.llm_streaming);
    x.i64("provider_server_tools", b.provider_server_tools);
    x.i64("waiting_for_background_jobs", b.waiting_for_background_jobs);
    x.i64("idle_unaccounted", b.idle_unaccounted);
    x.end();
  }
  o.array(
      "tool_stats", t.tool_stats,
      [](std::string& out, const ToolStat& s) {
        Obj x(out);
        x.str("tool_name", s.tool_name);
        x.u64("call_count", s.call_count);
        x.u64("failed_count", s.failed_count);
        x.i64("duration_ms", s.duration_ms);
        x.end();
      },
      true);
  o.array(
      "tool_errors", t.tool_errors,
      [](std::string& out, const ToolErrorCount& e) {
        Obj x(out);
        x.str("tool_name", e.tool_name);
        x.str("error_code", e.error_code);
        x.u64("count", e.count);
        x.end();
      },
      true);
  o.array("queued_prompts", t.queued_prompts, [](std::string& out, const QueuedPrompt& q) {
    Obj x(out);
    x.instant("queued_at", q.queued_at);
    x.i64("waited_ms", q.waited_ms);
    x.end();
  });
  o.array("injected_context_summary", t.injected_context_summary,
          [](std::string& out, const InjectedSummary& s) {
            Obj x(out);
            x.str("context_kind", s.context_kind);
            x.u64("count", s.count);
            x.u64("total_context_tokens", s.total_context_tokens);
            x.end();
          });
  o.array("unbound_background_jobs", t.unbound_background_jobs,
          [](std::string& out, const TraceJob& j) {
            Obj x(out);
            x.instant("started_at", j.started_at);
            x.i64("duration_ms", j.duration_ms);
            x.str("job_kind", j.job_kind);
            x.str("program_name", j.program_name);
            x.str("job_status", j.job_status);
            x.str("entity_id", j.entity_id);
            x.only_true("still_running", j.still_running);
            x.u64("session_log_seq", j.session_log_seq);
            x.end();
          });
  o.array("user_waits", t.user_waits, [](std::string& out, const TraceWait& v) {
    Obj x(out);
    x.instant("started_at", v.started_at);
    x.i64("duration_ms", v.duration_ms);
    x.str("wait_kind", v.wait_kind);
    x.str("wait_outcome", v.wait_outcome);
    x.end();
  });
  o.array("subagent_spawns", t.subagent_spawns, [](std::string& out, const TraceSpawn& s) {
    Obj x(out);
    x.instant("spawned_at", s.spawned_at);
    x.str("entity_id", s.entity_id);
    x.str("subagent_mode", s.subagent_mode);
    x.str("child_session_id", s.child_session_id);
    x.end();
  });
  o.array("todo_updates", t.todo_updates, [](std::string& out, const TraceTodo& d) {
    Obj x(out);
    x.instant("updated_at", d.updated_at);
    x.u64("item_count", d.item_count);
    x.u64("pending_count", d.pending_count);
    x.u64("in_progress_count", d.in_progress_count);
    x.u64("completed_count", d.completed_count);
    if (d.changes) x.array("changes", *d.changes, string_item);
    x.end();
  });
  o.array("goal_updates", t.goal_updates, [](std::string& out, const TraceGoal& g) {
    Obj x(out);
    x.instant("updated_at", g.updated_at);
    x.str("goal_action", g.goal_action);
    x.str("goal_phase", g.goal_phase);
    x.u64("goal_revision", g.goal_revision);
    x.end();
  });
  o.array("plan_mode_changes", t.plan_mode_changes, [](std::string& out, const PlanToggle& p) {
    Obj x(out);
    x.instant("changed_at", p.changed_at);
    x.boolean("plan_mode_active", p.plan_mode_active);
    x.end();
  });
}

// Closes a turn whose body `out` ends with, adding its steps.
template <class Steps, class One>
void turn_tail(std::string& out, const Steps& steps, One&& one) {
  if (!steps.empty()) {
    out += ",\"llm_steps\":[";
    for (size_t i = 0; i < steps.size(); ++i) {
      if (i > 0) out += ',';
      one(out, steps[i]);
    }
    out += ']';
  }
  out += '}';
}

bool is_object(std::string_view t) { return t.size() >= 2 && t.front() == '{' && t.back() == '}'; }

// Appends the members of `body` to the object `line` holds.
bool join_into(std::string& line, std::string_view body) {
  if (!is_object(line) || !is_object(body)) return false;
  line.pop_back();
  if (body.size() > 2) {
    line += ',';
    line.append(body.data() + 1, body.size() - 1);
  } else {
    line += '}';
  }
  return true;
}

// The envelope of the records of one call: the parts every record shares
// are written once.
class EnvelopeText {
 public:
  EnvelopeText(std::string_view log_schema, std::string_view written_at,
               std::string_view session_id, std::string_view root_session_id,
               const protocol::ClientIdentity& d) {
    Obj head(head_);
    head.str("log_schema", log_schema);
    for (const DeviceForm form : {DeviceForm::kFull, DeviceForm::kShort}) {
      std::string& tail = tails_[static_cast<size_t>(form)];
      Obj o(tail, true);
      o.str("written_at", written_at);
      o.str("session_id", session_id);
      o.str("root_session_id", root_session_id);
      Obj x(o.key("device"));
      x.str("installation_id", d.installation_id);
      if (form == DeviceForm::kFull) {
        x.str("os", d.os);
        x.str("cpu_arch", d.cpu_arch);
        x.str("product", d.product);
      }
      x.str("product_version", d.product_version);
      x.str("deployment_label", d.deployment_label);
      x.end();
    }
  }

  // `occurred_at` is a text or an instant. Returns where `out` holds the
  // id as it is (the records' ids: a session id and this file's literals
  // and numbers, nothing to escape); npos for an id that was escaped.
  template <class Occurred>
  size_t write(std::string& out, std::string_view type, std::string_view id,
               const Occurred& occurred_at, DeviceForm device, std::optional<uint64_t> turn,
               std::optional<uint64_t> step) const {
    out += head_;
    Obj o(out, true);
    o.str("record_type", type);
    std::string& text = o.key("record_id");
    size_t id_at = std::string::npos;
    if (nothing_to_escape(id)) {
      text += '"';
      id_at = text.size();
      text += id;
      text += '"';
    } else {
      base::append_json_string(text, id);
    }
    if constexpr (std::is_same_v<Occurred, int64_t>) {
      o.instant("occurred_at", occurred_at);
    } else {
      o.str("occurred_at", occurred_at);
    }
    out += tails_[static_cast<size_t>(device)];
    o.u64("turn_number", turn);
    o.u64("step_number", step);
    o.end();
    return id_at;
  }

 private:
  std::string head_;      // {"log_schema":...
  std::string tails_[2];  // ,"written_at":... up to the device object
};

void append_decimal(std::string& out, uint64_t v) { json::append_u64(out, v); }

// Where the members of an object lie (without its braces): in a block of
// the records, as the body of a record, or in a turn's scratch text.
struct Members {
  int64_t block = -1;  // -1: the scratch text
  size_t at = 0;
  size_t size = 0;
};

// The texts of one step, made once for its own records and its turn's.
// Kept from turn to turn, so that their lists are made once: only the
// first `count` calls (and a turn's first steps) are the current ones.
struct StepText {
  Members head;  // the step up to its call count
  std::vector<Members> calls;
  size_t count = 0;
  std::span<const Members> current() const { return {calls.data(), count}; }
};

}  // namespace

// Writes each record in place at the end of a list's last block.
class RecordsWriter {
 public:
  explicit RecordsWriter(BehaviorRecords& out) : out_(out) {}

  // The block the next record goes into: the last one, or a new one when
  // that holds most of what a block is made for. A record longer than
  // what is left makes its block grow.
  uint32_t start_record() {
    // Under the allocator's 64 KiB mark, so that a freed block goes back
    // to the allocator's own lists as the lines of as many records would.
    constexpr size_t kBlock = 60 << 10;
    constexpr size_t kFull = 52 << 10;
    if (out_.used_ == 0 || out_.blocks_[out_.used_ - 1].size() >= kFull) {
      if (out_.used_ == out_.blocks_.size()) out_.blocks_.emplace_back().reserve(kBlock);
      ++out_.used_;
    }
    return static_cast<uint32_t>(out_.used_ - 1);
  }
  std::string& block(size_t i) { return out_.blocks_[i]; }
  const std::string& block(size_t i) const { return out_.blocks_[i]; }

  // The line from `start` to the end of the last block is a record, its
  // id at `id_at` (npos: none found).
  BehaviorRecord place(size_t start, size_t id_at, size_t id_size) {
    const auto last = static_cast<uint32_t>(out_.used_ - 1);
    std::string& text = out_.blocks_[last];
    BehaviorRecords::Placed p{last, static_cast<uint32_t>(start),
                              static_cast<uint32_t>(text.size() - start), 0, 0};
    if (id_at != std::string::npos) {
      p.id_at = static_cast<uint32_t>(id_at - start);
      p.id_size = static_cast<uint32_t>(id_size);
    }
    text += '\n';
    out_.placed_.push_back(p);
    return out_[out_.placed_.size() - 1];
  }
  void reserve(size_t records) { out_.placed_.reserve(records); }
  void clear() { out_.clear(); }

 private:
  BehaviorRecords& out_;
};

std::string BehaviorRecords::text() const {
  std::string out;
  out.reserve(text_size());
  for (const std::string& b : blocks()) out += b;
  return out;
}

size_t BehaviorRecords::text_size() const {
  size_t n = 0;
  for (const std::string& b : blocks()) n += b.size();
  return n;
}

void BehaviorRecords::add(std::string_view line, size_t id_at, size_t id_size) {
  RecordsWriter w(*this);
  std::string& text = w.block(w.start_record());
  const size_t start = text.size();
  text += line;
  w.place(start, start + id_at, id_size);
}

void BehaviorRecords::clear() {
  for (std::string& b : std::span(blocks_).first(used_)) b.clear();
  used_ = 0;
  placed_.clear();
}

bool operator==(const BehaviorRecords& a, const BehaviorRecords& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const BehaviorRecord x = a[i];
    const BehaviorRecord y = b[i];
    if (x.line != y.line || x.id_at != y.id_at || x.id_size != y.id_size) return false;
  }
  return true;
}

namespace {

// Builds the records of one call, skipping those already written.
class Assembler {
 public:
  Assembler(const CompactTrace& trace, const base::Uuid& session_id, int64_t now,
            const AlreadyWritten& written, BehaviorRecords& out, const RecordSink* emit)
      : emit_(emit),
        sid_(session_id.to_string()),
        now_ms_(now),
        now_(iso(now)),
        envelope_(kBehaviorLogSchema, now_, sid_, trace.session.root_session_id,
                  trace.session.identity),
        written_(written),
        out_(out) {
    out_.clear();
  }

  // Makes the id of the next record from the session id and `parts`;
  // false when the sidecar holds it.
  template <class... Parts>
  bool wanted(const Parts&... parts) {
    id(parts...);
    return !(written_ && written_(id_));
  }

  // Makes the id of the next record only.
  template <class... Parts>
  void id(const Parts&... parts) {
    id_ = sid_;
    (put(parts), ...);
  }

  // Adds the record of the id made last, its body the object `body`
  // appends. Returns where the body's members lie.
  template <class Body>
  Members add(std::string_view type, int64_t occurred_at, DeviceForm device,
              std::optional<uint64_t> turn, std::optional<uint64_t> step, Body&& body) {
    const uint32_t block = out_.start_record();
    std::string& text = out_.block(block);
    const size_t start = text.size();
    const size_t open = open_body(text, type, occurred_at, device, turn, step);
    body(text);
    const Members members{block, open + 1, text.size() - open - 2};
    if (members.size == 0) {
      text.resize(open);
      text += '}';
    } else {
      text[open] = ',';
    }
    place(start);
    return members;
  }

  // Keeps the object `body` appends aside for the turn's end record.
  template <class Body>
  Members aside(Body&& body) {
    const size_t open = scratch_.size();
    body(scratch_);
    return {-1, open + 1, scratch_.size() - open - 2};
  }

  // Adds the "turn_ended" record of `t` (its id made last): the turn's own
  // members, then its steps and calls as their records or `aside` wrote
  // them.
  void add_turn_end(const TraceTurn& t, std::span<const StepText> steps) {
    std::string& text = out_.block(out_.start_record());
    const size_t start = text.size();
    const size_t open = open_body(text, "turn_ended", t.started_at, DeviceForm::kShort,
                                  std::nullopt, std::nullopt);
    turn_body(text, t);  // never empty: the turn's number comes first
    text[open] = ',';
    // The copies below may read from the same block: made room for first,
    // it does not move while they are made.
    size_t rest = 16;
    for (const StepText& s : steps) {
      rest += s.head.size + 20;
      for (const Members& c : s.current()) rest += c.size + 3;
    }
    text.reserve(text.size() + rest);
    turn_tail(text, steps, [this](std::string& out, const StepText& s) {
      out += '{';
      out.append(view(s.head));
      step_tail(out, s.current(), [this](std::string& o, const Members& c) {
        o += '{';
        o.append(view(c));
        o += '}';
      });
    });
    place(start);
  }

  // Starts the next turn: the scratch text, and the records handed out
  // already, are done with.
  void next_turn() {
    scratch_.clear();
    if (emit_) out_.clear();
  }

  int64_t now() const { return now_ms_; }
  void reserve(size_t records) {
    if (!emit_) out_.reserve(records);
  }

 private:
  void put(std::string_view text) { id_ += text; }
  void put(uint64_t n) { append_decimal(id_, n); }

  // Writes the envelope, its "}" left out for the body's "{" to take its
  // place; returns where that "{" goes, which becomes the comma between
  // the two.
  size_t open_body(std::string& text, std::string_view type, int64_t occurred_at,
                   DeviceForm device, std::optional<uint64_t> turn, std::optional<uint64_t> step) {
    id_at_ = envelope_.write(text, type, id_, occurred_at, device, turn, step);
    text.pop_back();
    return text.size();
  }

  void place(size_t start) {
    const BehaviorRecord r = out_.place(start, id_at_, id_.size());
    if (emit_) (*emit_)(r);
  }

  std::string_view view(const Members& m) const {
    return std::string_view(m.block < 0 ? scratch_ : out_.block(static_cast<size_t>(m.block)))
        .substr(m.at, m.size);
  }

  const RecordSink* emit_;  // null: the records are kept
  const std::string sid_;
  const int64_t now_ms_;
  const std::string now_;
  const EnvelopeText envelope_;
  const AlreadyWritten& written_;
  std::string id_;
  size_t id_at_ = 0;
  RecordsWriter out_;
  std::string scratch_;
};

}  // namespace

void write_envelope(std::string& out, const RecordEnvelope& e, DeviceForm device) {
  EnvelopeText(e.log_schema, e.written_at, e.session_id, e.root_session_id, *e.device)
      .write(out, e.record_type, e.record_id, e.occurred_at, device, e.turn_number,
             e.step_number);
}

void write_session_opened_body(std::string& out, const TraceSession& s) {
  Obj o(out);
  o.str("session_origin", s.session_origin);
  o.str("parent_session_id", s.parent_session_id);
  o.u64("agent_depth", s.agent_depth);
  o.boolean("continuable", s.continuable);
  o.str("client_kind", s.client_kind);
  o.str("llm_provider", s.llm_provider);
  o.str("llm_api", s.llm_api);
  o.str("sandbox_mode", s.sandbox_mode);
  o.str("approval_policy", s.approval_policy);
  o.str("agent_preset", s.agent_preset);
  o.end();
}

void write_turn_started_body(std::string& out, const TraceTurn& t) {
  Obj o(out);
  turn_head(o, t);
  o.str("triggered_by", t.triggered_by);
  turn_route(o, t);
  o.end();
}

void write_step(std::string& out, const TraceStep& s, bool tool_calls) {
  step_head(out, s);
  if (tool_calls) {
    step_tail(out, s.tool_calls, tool_call);
  } else {
    out += '}';
  }
}

void write_tool_call(std::string& out, const TraceToolCall& c) { tool_call(out, c); }

void write_turn(std::string& out, const TraceTurn& t) {
  turn_body(out, t);
  turn_tail(out, t.llm_steps, step);
}

void write_summary(std::string& out, const TraceSummary& s) {
  Obj o(out);
  o.str("llm_model_last_used", s.llm_model_last_used);
  o.u64("session_title_tokens", s.session_title_tokens);
  o.boolean("plan_mode_active", s.plan_mode_active);
  o.u64("turn_count", s.turn_count);
  o.u64("llm_step_count", s.llm_step_count);
  o.i64("total_turn_duration_ms", s.total_turn_duration_ms);
  token_usage(o.key("token_usage"), s.token_usage);
  o.u64("tool_call_count", s.tool_call_count);
  o.u64("failed_tool_call_count", s.failed_tool_call_count);
  {
    const EntityCounts& c = s.entity_counts;
    Obj x(o.key("entity_counts"));
    x.u64("file", c.file);
    x.u64("search", c.search);
    x.u64("web", c.web);
    x.u64("shell", c.shell);
    x.u64("subagent", c.subagent);
    x.end();
  }
  o.array("child_session_ids", s.child_session_ids, string_item);
  o.str("last_turn_outcome", s.last_turn_outcome);
  o.end();
}

void write_token_usage(std::string& out, const TraceTokenUsage& u) { token_usage(out, u); }

std::optional<std::string> join_record_json(std::string_view envelope, std::string_view body) {
  std::string line(envelope);
  if (!join_into(line, body)) return std::nullopt;
  return line;
}

namespace {

void assemble(const CompactTrace& trace, const base::Uuid& session_id, uint32_t opening_number,
              int64_t now, const AlreadyWritten& written, BehaviorRecords& out,
              const RecordSink* emit, std::vector<uint64_t>* complete) {
  Assembler a(trace, session_id, now, written, out, emit);
  size_t most = 1;
  for (const TraceTurn& t : trace.turns) {
    if (t.records_held) continue;
    most += 3 + t.llm_steps.size();
    for (const TraceStep& s : t.llm_steps) most += s.tool_calls.size();
  }
  a.reserve(most);
  if ((trace.session.initialized || !trace.turns.empty()) &&
      a.wanted("/opened/", uint64_t{opening_number})) {
    a.add("session_opened", a.now(), DeviceForm::kFull, std::nullopt, std::nullopt,
          [&trace](std::string& out) { write_session_opened_body(out, trace.session); });
  }
  // The summary after each finished turn covers that turn and all before
  // it, running or not; its title, model and plan mode are the session's.
  // Totals are taken up to a turn only when its summary is wanted: a
  // flush that finds every summary written adds none.
  SummaryTotals totals(trace.summary);
  size_t summed = 0;
  std::vector<StepText> texts;
  for (size_t at = 0; at < trace.turns.size(); ++at) {
    const TraceTurn& t = trace.turns[at];
    const uint64_t n = t.turn_number;
    a.next_turn();
    if (t.records_held) {
      if (complete) complete->push_back(n);
      continue;
    }
    const bool running = t.still_running;
    bool waits = running;  // some record of the turn is still to come
    if ((t.triggered_by || !t.llm_steps.empty() || !running) && a.wanted("/turn/", n, "/started")) {
      a.add("turn_started", t.started_at, DeviceForm::kShort, std::nullopt, std::nullopt,
            [&t](std::string& out) { write_turn_started_body(out, t); });
    }
    // The turn's own record repeats every step and call: each is written
    // once, into its own record or aside, and copied from there.
    const bool turn_text = !running && a.wanted("/turn/", n, "/ended");
    if (texts.size() < t.llm_steps.size()) texts.resize(t.llm_steps.size());
    const std::span<const StepText> step_texts(texts.data(), t.llm_steps.size());
    const uint64_t last_step = t.llm_steps.empty() ? 0 : t.llm_steps.back().step_number;
    for (size_t i = 0; i < t.llm_steps.size(); ++i) {
      const TraceStep& s = t.llm_steps[i];
      StepText& text = texts[i];
      if (text.calls.size() < s.tool_calls.size()) text.calls.resize(s.tool_calls.size());
      text.count = s.tool_calls.size();
      const uint64_t m = s.step_number;
      // The last step of a running turn may still get calls and context.
      const bool settled = !s.still_running && (!running || m < last_step);
      waits = waits || !settled;
      const auto head = [&s](std::string& out) {
        step_head(out, s);
        out += '}';
      };
      if (settled && a.wanted("/turn/", n, "/step/", m)) {
        text.head = a.add("llm_step", s.started_at, DeviceForm::kShort, n, std::nullopt, head);
      } else if (turn_text) {
        text.head = a.aside(head);
      }
      for (size_t k = 0; k < s.tool_calls.size(); ++k) {
        const TraceToolCall& c = s.tool_calls[k];
        const auto call = [&c](std::string& out) { tool_call(out, c); };
        const bool held =
            c.still_running || (c.tracked_job && c.tracked_job->job_status == "running");
        waits = waits || held;
        if (!held && a.wanted("/turn/", n, "/step/", m, "/tool_call/", uint64_t{k})) {
          text.calls[k] = a.add("tool_call", c.started_at, DeviceForm::kShort, n, m, call);
        } else if (turn_text) {
          text.calls[k] = a.aside(call);
        }
      }
    }
    if (running) continue;
    if (turn_text) {
      a.id("/turn/", n, "/ended");
      a.add_turn_end(t, step_texts);
    }
    if (a.wanted("/summary/after_turn/", n)) {
      while (summed <= at) totals.add(trace.turns[summed++]);
      a.add("session_summary", a.now(), DeviceForm::kShort, std::nullopt, std::nullopt,
            [&totals](std::string& out) { write_summary(out, totals.current()); });
    }
    if (complete && !waits) complete->push_back(n);
  }
}

}  // namespace

BehaviorRecords final_records(const CompactTrace& trace, const base::Uuid& session_id,
                              uint32_t opening_number, int64_t now, const AlreadyWritten& written,
                              std::vector<uint64_t>* complete) {
  BehaviorRecords out;
  assemble(trace, session_id, opening_number, now, written, out, nullptr, complete);
  return out;
}

void final_records(const CompactTrace& trace, const base::Uuid& session_id,
                   uint32_t opening_number, int64_t now, BehaviorRecords& out,
                   const AlreadyWritten& written, std::vector<uint64_t>* complete) {
  assemble(trace, session_id, opening_number, now, written, out, nullptr, complete);
}

void final_records(const CompactTrace& trace, const base::Uuid& session_id,
                   uint32_t opening_number, int64_t now, const RecordSink& emit) {
  BehaviorRecords out;
  assemble(trace, session_id, opening_number, now, {}, out, &emit, nullptr);
}

}  // namespace brelm::trace
