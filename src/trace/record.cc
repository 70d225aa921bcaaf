/*
 * Turns session log entries into the compact records that the fold builds its behavior model from.
 * The log-reading fold passes each entry through reduce, which fixes the entry's instant and
 * visits its kind with Reducer; the resulting records then go, in log order, to the fold over
 * records. On the way, message text and tool output shrink to counts, labels and shapes, while
 * tool arguments also yield the key that names the target of a call. Malformed or unexpected input
 * does not stop the reduction: it becomes an empty field, a catch-all label or an ignored record.
 * The string tables double as enum mappings, so their order matters.
 */
#include "trace/record.h"

#include <array>
#include <limits>

#include "base/utf8.h"
#include "config/enums.h"
#include "protocol/source.h"
#include "session_log/entry.h"
#include "trace/fold.h"

namespace brelm::trace {

namespace reduced {

// The special members are defaulted here and not in the class, so the copying, moving and
// destroying of the variant's alternatives is generated in this source. The noexcept moves matter
// to containers: std::vector copies elements on growth when their move may throw and a copy
// exists.
Kind::Kind() noexcept = default;
Kind::Kind(const Kind&) = default;
Kind::Kind(Kind&&) noexcept = default;
Kind& Kind::operator=(const Kind&) = default;
Kind& Kind::operator=(Kind&&) noexcept = default;
Kind::~Kind() = default;

// The casts pick the comparison of the underlying variant. Comparing a and b directly would select
// this same function again and recurse without end. Two kinds are equal when they hold the same
// alternative with equal values.
bool operator==(const Kind& a, const Kind& b) {
  return static_cast<const Kind::variant&>(a) == static_cast<const Kind::variant&>(b);
}

}  // namespace reduced

namespace {

namespace sl = session_log;
using ToolOutcome = sl::ToolOutcome;

// In this and the following tables the position of a string is the numeric value of its
// enumerator: find_label casts the index to the enum and label() casts back. Reordering a table or
// its enum alone would silently relabel data.
constexpr std::array<std::string_view, 4> kTodoStatuses = {"pending", "in_progress", "completed",
                                                          "other"};
constexpr std::array<std::string_view, 5> kGoalPhases = {"active", "paused", "blocked",
                                                        "completed", "other"};
// There is no catch-all entry here, unlike the two tables above. An outcome such as "timeout"
// finds nothing and is passed on as nullopt, which still closes the wait.
constexpr std::array<std::string_view, 5> kWaitOutcomes = {"deny", "allow", "expired", "answered",
                                                          "dismissed"};
constexpr std::array<std::string_view, 9> kStepErrorKinds = {
    "auth",     "network",      "timeout",         "unknown",         "http_4xx",
    "http_5xx", "rate_limited", "invalid_request", "context_overflow"};
// Indexed by CellOutcome, whose values come straight from the log's ToolOutcome by a cast, so both
// enums and this table have to agree in order.
constexpr std::array<std::string_view, 8> kCellOutcomes = {
    "ok",        "tool_error",     "denied",      "timeout",
    "cancelled", "limit_exceeded", "not_started", "unknown"};
// The API labels of the LLM APIs, in the order of config::LlmApi.
constexpr std::array<std::string_view, 3> kApiLabels = {"openai_completions", "openai_responses",
                                                       "anthropic_messages"};

// Matches the whole text, case included, and turns the index into the enumerator. In kGoalPhases,
// "blocked" sits at index 2 and gives static_cast<GoalPhase>(2); "Blocked" gives nullopt, and the
// caller decides what that means.
template <class E, size_t N>
std::optional<E> find_label(const std::array<std::string_view, N>& table, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Sizes are counted in Unicode scalars, not bytes: "é" as one code point takes two bytes in UTF-8
// but counts as 1.
uint64_t chars(std::string_view text) { return base::count_scalars(text); }

// A member of `args` (an object, else nothing is found) of one JSON type.
const std::string* string_member(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v ? v->if_string() : nullptr;
}
const json::Array* array_member(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v ? v->if_array() : nullptr;
}

// {"<name>": N}, N the length of the array member `name` (0 without one).
json::Value count_of(const json::Value& args, std::string_view name) {
  const json::Array* a = array_member(args, name);
  json::Object o;
  // The member is written even when the array is missing or of another type, so a web_search
  // without queries yields {"queries":0} and not {}.
  o.insert_or_assign(std::string(name), json::Value(static_cast<uint64_t>(a ? a->size() : 0)));
  return json::Value(std::move(o));
}

// Sets the four file fields together, so that a file target has its extension and path shape along
// with its key. The key is the path as logged; nothing here folds case or normalizes it, so two
// spellings of one path give two keys.
void file_target(ToolArgs& out, std::string_view path) {
  out.target_kind = EntKind::kFile;
  out.target_key = path;
  out.file_extension = file_extension_label(path);
  out.path = path_shape(path);
}

bool is_number(const json::Value* v) { return v && v->is_number(); }

// Only the text is lowered; the prefix is taken as it stands. "sub:" with "Review" gives
// "sub:review", so labels that differ only in case share one key.
std::string lower_key(std::string_view prefix, std::string_view text) {
  std::string key(prefix);
  key += base::to_lower(text);
  return key;
}

// Keeps sizes and identity of a message but not its wording. Block types other than text and
// reasoning add nothing to the counts.
reduced::Message reduce_message(const sl::Message& m) {
  reduced::Message out;
  out.turn = m.turn;
  out.step = m.step;
  const protocol::Message& msg = m.message;
  out.speaker = msg.role == protocol::Role::kUser        ? reduced::Speaker::kUser
                : msg.role == protocol::Role::kAssistant ? reduced::Speaker::kAssistant
                                                         : reduced::Speaker::kOther;
  for (const protocol::message::ContentBlock& block : msg.content) {
    if (const auto* text = std::get_if<protocol::message::TextData>(&block.value)) {
      out.text_chars += chars(text->text);
      ++out.text_blocks;
    } else if (const auto* r = std::get_if<protocol::message::ReasoningData>(&block.value)) {
      out.reasoning_chars += chars(r->text);
    }
  }
  if (msg.source) {
    namespace src = protocol::source;
    const auto& value = msg.source->value;
    // The name is looked up by the index of the active alternative, which relies on the described
    // variants being listed in the order of the variant's alternatives.
    out.source_kind = serde::Describe<src::MessageSource>::variants[value.index()].name;
    // Two source types name another session. If the id has no canonical UUID form, has_related
    // stays false, while source_kind is still recorded.
    std::optional<base::Uuid> related;
    if (const auto* settled = std::get_if<src::SubagentSettled>(&value)) {
      related = canonical_uuid(settled->child_id);
    } else if (const auto* sent = std::get_if<src::AgentMessage>(&value)) {
      related = canonical_uuid(sent->sender_id);
    }
    if (related) {
      out.related = *related;
      out.has_related = true;
    }
  }
  const std::string_view model = msg.model ? logged_label(*msg.model) : std::string_view();
  const std::string_view provider =
      msg.provider ? logged_label(*msg.provider) : std::string_view();
  // The ids are boxed only if there is something to hold. The test is on the reduced label, so a
  // model whose label comes out empty counts the same as no model. The views are copied into
  // strings here because the record outlives the entry's data.
  if (msg.rpc_id || !model.empty() || !provider.empty()) {
    out.ids = Boxed<reduced::MessageIds>(
        reduced::MessageIds{msg.rpc_id, std::string(model), std::string(provider)});
  }
  return out;
}

// The code is chosen by precedence: a denial first, then an explicit error_code, then a guess from
// the result's fields if it is flagged as an error. A result that meets none of these keeps an
// empty code.
reduced::ToolResult reduce_tool_result(const sl::ToolResult& r) {
  reduced::ToolResult out;
  out.call_id = r.call_id;
  const json::Value& canonical = r.result.canonical.get();
  out.shape = result_shape(canonical);
  out.is_error = r.result.is_error;
  const json::Object* o = canonical.if_object();
  const json::Value* denied = o ? o->find("denied") : nullptr;
  // Only the boolean true is a denial; the string "true" or the number 1 is not. A true value also
  // proves that o is not null, which the lookup of "code" below depends on.
  out.denied = denied && denied->is_bool() && denied->as_bool();
  if (out.denied) {
    const json::Value* code = o->find("code");
    const std::string* text = code ? code->if_string() : nullptr;
    // Text that does not look like an identifier, such as a whole sentence, is replaced by the
    // generic "denied" so that code stays a short label.
    out.code = text && identifier_like(*text) ? std::string(*text) : std::string("denied");
    return out;
  }
  // This is read whether or not is_error is set, so a result can carry a code without being
  // flagged. An unusable error_code falls through to the checks below.
  if (const json::Value* code = o ? o->find("error_code") : nullptr) {
    if (const std::string* text = code->if_string(); text && identifier_like(*text)) {
      out.code = *text;
      return out;
    }
  }
  if (out.is_error) {
    const json::Value* found = o ? o->find("found") : nullptr;
    const json::Value* exit = o ? o->find("exit_code") : nullptr;
    // A false "found" wins over an exit code. Otherwise an unsigned exit code counts from 1 up to
    // the int64_t maximum, and one held as signed counts whatever its value. With the error flag
    // set, {"found":false,"exit_code":2} gives not_found, {"exit_code":2} gives nonzero_exit, and
    // {} gives tool_error.
    if (found && found->is_bool() && !found->as_bool()) {
      out.code = "not_found";
    } else if (exit && ((exit->is_u64() && exit->as_u64() != 0 &&
                         exit->as_u64() <= uint64_t{std::numeric_limits<int64_t>::max()}) ||
                        exit->is_i64())) {
      out.code = "nonzero_exit";
    } else {
      out.code = "tool_error";
    }
  }
  return out;
}

// Fields absent from the log stay unset here, so a reader can tell "not logged" from a logged
// value. The two session ids pass through canonical_uuid, which may also yield nothing.
reduced::SessionInit reduce_session_init(const sl::SessionInit& s) {
  reduced::SessionInit out;
  if (s.agent_preset) out.agent_preset = std::string(logged_label(*s.agent_preset));
  if (s.client_kind) out.client_kind = std::string(logged_label(*s.client_kind));
  if (s.parent_session) out.parent_session = canonical_uuid(*s.parent_session);
  if (s.root_session) out.root_session = canonical_uuid(*s.root_session);
  if (s.sandbox_mode) out.sandbox_mode = config::spelling(*s.sandbox_mode);
  if (s.approval_policy) out.approval_policy = config::spelling(*s.approval_policy);
  if (s.origin) {
    // The enumerator's value serves as the index, so the described names have to follow the order
    // of the enum.
    out.origin = serde::Describe<sl::SessionOrigin>::variants[static_cast<size_t>(*s.origin)].name;
  }
  out.delegation_depth = s.delegation_depth;
  out.continuable = s.continuable;
  return out;
}

reduced::JobStarted reduce_job_started(const sl::JobStarted& j) {
  reduced::JobStarted out;
  out.job_id = j.job_id;
  out.kind = logged_label(j.kind);
  // The branch looks at the raw kind, not at the reduced label. The job's label then has two
  // meanings: for a subagent it is its name and becomes a key, "Review" giving "sub:review"; for
  // other jobs it is read as a shell command, of which the program label is kept.
  if (j.kind == "subagent") {
    out.subagent = true;
    out.subagent_key = lower_key("sub:", j.label);
  } else {
    out.program = shell_program_label(j.label);
  }
  return out;
}

reduced::Usage reduce_usage(const sl::Usage& u) {
  reduced::Usage out;
  out.turn = u.turn;
  out.step = u.step;
  out.input_tokens = u.input_tokens;
  out.output_tokens = u.output_tokens;
  // The bit in present tells a logged 0 from a missing value, since the field reads 0 in both
  // cases when left at zero. A logged cache_read_tokens of 0 sets kCacheRead; a missing one leaves
  // the bit clear. Reading a field without its bit loses that difference.
  const auto keep = [&out](const std::optional<uint64_t>& v, uint8_t bit, uint64_t& field) {
    if (v) {
      field = *v;
      out.present |= bit;
    }
  };
  keep(u.cache_read_tokens, reduced::Usage::kCacheRead, out.cache_read_tokens);
  keep(u.reasoning_tokens, reduced::Usage::kReasoning, out.reasoning_tokens);
  keep(u.web_search_requests, reduced::Usage::kWebSearch, out.web_search_requests);
  keep(u.web_fetch_requests, reduced::Usage::kWebFetch, out.web_fetch_requests);
  return out;
}

// ts_ms, else `at` in whole seconds times 1000 (saturated: a log may hold
// any number).
int64_t entry_instant(const sl::LogEntry& e) {
  if (e.ts_ms) return *e.ts_ms;
  int64_t ms = 0;
  // The sign of the seconds picks the bound: 10^16 seconds would be 10^19 ms, above the int64_t
  // maximum of about 9.2 * 10^18, and gives that maximum. A signed overflow by plain
  // multiplication would be undefined behavior.
  if (__builtin_mul_overflow(e.at, int64_t{1000}, &ms)) {
    return e.at < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ms;
}

// Visitor with one overload for each entry kind that the fold has a use for. Overload resolution
// prefers these exact matches to the template at the end. Some records are wrapped in Boxed before
// they enter the variant.
struct Reducer {
  // The instant of the entry being visited; it stands in for a first token that carries no time of
  // its own.
  int64_t now;

  reduced::Kind operator()(const sl::Message& m) const { return reduce_message(m); }
  reduced::Kind operator()(const sl::TurnStart& t) const { return reduced::TurnStart{t.turn}; }
  reduced::Kind operator()(const sl::TurnEnd& t) const {
    // A reason that is not identifier-like becomes an empty string, so free text from the log does
    // not reach the record. The turn still ends.
    return reduced::TurnEnd{t.turn, identifier_like(t.reason) ? t.reason : std::string()};
  }
  reduced::Kind operator()(const sl::StepStart& s) const {
    return reduced::StepStart{s.turn, s.step};
  }
  reduced::Kind operator()(const sl::StepEnd& s) const {
    // An empty finish reason therefore stands for two cases, none logged and one rejected.
    const bool keep = s.finish_reason && identifier_like(*s.finish_reason);
    return reduced::StepEnd{s.turn, s.step, keep ? *s.finish_reason : std::string()};
  }
  reduced::Kind operator()(const sl::FirstToken& f) const {
    return reduced::FirstToken{f.turn, f.step, f.at_ms.value_or(now)};
  }
  reduced::Kind operator()(const sl::StreamEnd& s) const {
    // Unlike the first token, a missing time stays missing here and is not replaced by the entry's
    // instant.
    return reduced::StreamEnd{s.turn, s.step, s.at_ms, s.server_tool_stall_ms};
  }
  reduced::Kind operator()(const sl::LlmRetry& r) const {
    return reduced::LlmRetry{r.turn, r.step, r.delay_ms};
  }
  reduced::Kind operator()(const sl::ToolCall& c) const {
    // The arguments are interpreted by the raw tool name, while the record keeps only its label.
    // Passing the label to tool_args could miss the branch for the tool.
    return Boxed<reduced::ToolCall>(reduced::ToolCall{
        c.turn, c.step, c.call_id, std::string(logged_label(c.name)), tool_args(c.name, c.arguments)});
  }
  reduced::Kind operator()(const sl::ToolResult& r) const {
    return Boxed<reduced::ToolResult>(reduce_tool_result(r));
  }
  reduced::Kind operator()(const sl::CodeCellDispatch& c) const {
    // Stands in for arguments that are missing or were cut short, so that no target or count is
    // drawn from partial data. What depends on the name alone survives: a truncated bash call
    // still targets "shell", but has no program.
    static const json::Value kNull;
    return Boxed<reduced::CodeCell>(reduced::CodeCell{
        c.turn, c.step, c.cell_id, std::string(logged_label(c.tool_name)),
        tool_args(c.tool_name, c.args_truncated || !c.arguments ? kNull : *c.arguments),
        static_cast<CellOutcome>(c.outcome), c.duration_ms});
  }
  reduced::Kind operator()(const sl::SessionRename& r) const {
    return reduced::SessionRename{chars(r.title)};
  }
  reduced::Kind operator()(const sl::ModelSelection& m) const {
    reduced::ModelSelection out;
    out.provider = logged_label(m.selection.provider);
    out.model = logged_label(m.selection.model);
    if (m.selection.reasoning_effort) {
      out.reasoning_effort = std::string(logged_label(*m.selection.reasoning_effort));
    }
    // An absent API leaves the field as it was made; a present one indexes kApiLabels by its enum
    // value, so a new LlmApi enumerator needs a label there too.
    if (m.llm_api) out.llm_api = kApiLabels[static_cast<size_t>(*m.llm_api)];
    return Boxed<reduced::ModelSelection>(std::move(out));
  }
  reduced::Kind operator()(const sl::QueuePush& q) const { return reduced::QueuePush{q.item_id}; }
  reduced::Kind operator()(const sl::TodoUpdate& t) const {
    reduced::TodoUpdate out;
    out.items.reserve(t.items.size());
    for (const sl::TodoEntry& item : t.items) {
      // An item with an unfamiliar status is kept as kOther and not dropped, so the number and
      // order of the items match the log.
      out.items.push_back({item.content, find_label<TodoStatus>(kTodoStatuses, item.status)
                                             .value_or(TodoStatus::kOther)});
    }
    return out;
  }
  // Shared by creation and update, which carry the same goal data; only the update flag tells the
  // two records apart.
  reduced::Kind goal(const sl::GoalEntry& g, bool update) const {
    GoalPhase phase = find_label<GoalPhase>(kGoalPhases, g.phase).value_or(GoalPhase::kOther);
    return reduced::Goal{g.id, g.revision, phase, update};
  }
  reduced::Kind operator()(const sl::GoalCreate& g) const { return goal(g.goal, false); }
  reduced::Kind operator()(const sl::GoalUpdate& g) const { return goal(g.goal, true); }
  reduced::Kind operator()(const sl::Usage& u) const { return reduce_usage(u); }
  reduced::Kind operator()(const sl::StepError& e) const {
    std::optional<StepErrorKind> kind;
    if (e.kind) {
      // Three outcomes are possible: no kind logged leaves nullopt, a listed kind maps to its
      // enumerator, and other text such as "http_503" becomes kUnknown. The exact status travels
      // separately in http_status.
      kind = find_label<StepErrorKind>(kStepErrorKinds, *e.kind).value_or(StepErrorKind::kUnknown);
    }
    return reduced::StepError{e.turn, e.step, std::string(logged_label(e.code)), chars(e.message),
                              kind, e.http_status};
  }
  reduced::Kind operator()(const sl::UserQuestion& q) const {
    return reduced::UserQuestion{q.question_id};
  }
  reduced::Kind operator()(const sl::UserQuestionSettled& q) const {
    // An outcome outside the table gives nullopt, but the record is still produced, since the
    // settle itself ends the wait.
    return reduced::UserQuestionSettled{q.question_id,
                                        find_label<WaitOutcome>(kWaitOutcomes, q.outcome)};
  }
  reduced::Kind operator()(const sl::ApprovalRequest& a) const {
    return reduced::ApprovalRequest{a.approval_id, std::string(logged_label(a.tool_name))};
  }
  reduced::Kind operator()(const sl::ApprovalRequestSettled& a) const {
    return reduced::ApprovalRequestSettled{a.approval_id,
                                           find_label<WaitOutcome>(kWaitOutcomes, a.outcome)};
  }
  reduced::Kind operator()(const sl::SessionInit& s) const {
    return Boxed<reduced::SessionInit>(reduce_session_init(s));
  }
  reduced::Kind operator()(const sl::PlanMode& p) const { return reduced::PlanMode{p.active}; }
  reduced::Kind operator()(const sl::JobStarted& j) const {
    return Boxed<reduced::JobStarted>(reduce_job_started(j));
  }
  reduced::Kind operator()(const sl::JobFinished& j) const {
    return reduced::JobFinished{
        j.job_id,
        serde::Describe<sl::SessionJobStatus>::variants[static_cast<size_t>(j.status)].name};
  }
  reduced::Kind operator()(const sl::SubagentCatalog& c) const {
    // The child id is kept in three forms: as logged, as a lowercase key under "sub:child:", and
    // as a canonical UUID if it has one. The separate prefix keeps these keys apart from those
    // built from a ralph objective.
    return Boxed<reduced::SubagentCatalog>(reduced::SubagentCatalog{
        c.child_id, lower_key("sub:child:", c.child_id), canonical_uuid(c.child_id),
        std::string(logged_label(c.mode))});
  }
  // Takes the entry kinds without an overload above. They still yield a record with sequence
  // number and time. A newly added log kind lands here without a compile error until it gets its
  // own overload.
  template <class Other>
  reduced::Kind operator()(const Other&) const {
    return reduced::Ignored{};
  }
};

}  // namespace

// The label functions are the inverse of find_label and index without a bounds check, so the value
// has to be a real enumerator.
std::string_view label(TodoStatus v) { return kTodoStatuses[static_cast<size_t>(v)]; }
std::string_view label(GoalPhase v) { return kGoalPhases[static_cast<size_t>(v)]; }
std::string_view label(WaitOutcome v) { return kWaitOutcomes[static_cast<size_t>(v)]; }
std::string_view label(StepErrorKind v) { return kStepErrorKinds[static_cast<size_t>(v)]; }
std::string_view label(CellOutcome v) { return kCellOutcomes[static_cast<size_t>(v)]; }

// Guards the cast from ToolOutcome to CellOutcome in the code cell overload: the build fails if
// one of these three enumerators moves in one enum only.
static_assert(static_cast<int>(CellOutcome::kUnknown) == static_cast<int>(ToolOutcome::kUnknown) &&
              static_cast<int>(CellOutcome::kNotStarted) ==
                  static_cast<int>(ToolOutcome::kNotStarted) &&
              static_cast<int>(CellOutcome::kLimitExceeded) ==
                  static_cast<int>(ToolOutcome::kLimitExceeded));

// Derives what the model needs from a call before its result is known: a small object of scalars
// or counts, a target kind and key, and sizes. Missing or wrongly typed members are passed over,
// so null arguments are acceptable for each tool. Calls with equal target keys are meant to refer
// to the same thing.
ToolArgs tool_args(std::string_view name, const json::Value& args) {
  ToolArgs out;
  if (name == "read" || name == "read_image" || name == "edit" || name == "write") {
    out.arguments = pick_scalar_members(args, {"offset", "limit", "timeout_ms", "replace_all"});
    if (const std::string* path = string_member(args, "file_path")) file_target(out, *path);
    if (name == "edit") {
      const std::string* old_text = string_member(args, "old_string");
      const std::string* new_text = string_member(args, "new_string");
      // Both sides of an edit are measured whole, not as a difference: replacing "ab" by "abcd"
      // gives 2 and 4.
      out.replaced_chars = old_text ? chars(*old_text) : 0;
      out.replacement_chars = new_text ? chars(*new_text) : 0;
    } else if (name == "write") {
      const std::string* content = string_member(args, "content");
      out.written_chars = content ? chars(*content) : 0;
    }
  } else if (name == "grep" || name == "glob") {
    out.arguments = pick_scalar_members(args, {"max_results"});
    if (const std::string* path = string_member(args, "path")) {
      const PathShape shape = path_shape(*path);
      // Relies on pick_scalar_members having returned an object. The search path goes in only as
      // relative or not and as a depth; it is no part of the key, so one pattern searched in two
      // directories has one key.
      json::Object& o = out.arguments.as_object();
      o.insert_or_assign("path_root_rel", json::Value(shape.relative));
      o.insert_or_assign("path_depth", json::Value(static_cast<uint64_t>(shape.depth)));
    }
    const std::string* pattern = string_member(args, "pattern");
    out.target_kind = EntKind::kSearch;
    // The prefix is set even without a pattern, and is the same for grep and glob, so equal
    // patterns in either tool share a key.
    out.target_key = "pat:";
    if (pattern) out.target_key += *pattern;
  } else if (name == "bash" || name == "pwsh") {
    out.arguments = pick_scalar_members(args, {"timeout_ms", "run_in_background"});
    if (const std::string* command = string_member(args, "command")) {
      out.program = shell_program_label(*command);
    }
    out.target_kind = EntKind::kShell;
    // All shell commands share this one key; what tells them apart is the program label.
    out.target_key = "shell";
  } else if (name == "web_fetch") {
    out.arguments = json::Value(json::Object{});
    const std::string* url = string_member(args, "url");
    const std::string_view text = url ? std::string_view(*url) : std::string_view();
    const std::optional<std::string> host = url_host(text);
    out.target_kind = EntKind::kWeb;
    out.target_key = "dom:";
    // A URL that is missing or has no readable host falls back to "dom:(url)". Pages on one host
    // share a key, since the path plays no part in it.
    out.target_key += host ? std::string_view(*host) : std::string_view("(url)");
    out.web_domain = web_domain_label(text);
  } else if (name == "web_search") {
    out.arguments = count_of(args, "queries");
    out.target_kind = EntKind::kWeb;
    out.target_key = "q:";
    const json::Array* queries = array_member(args, "queries");
    // Only the first query names the target, the others are merely counted: ["a","b"] gives
    // {"queries":2} and the key "q:a". An empty list leaves the bare "q:".
    if (queries && !queries->empty()) {
      if (const std::string* first = (*queries)[0].if_string()) out.target_key += *first;
    }
  } else if (name == "present") {
    out.arguments = count_of(args, "files");
    const json::Array* files = array_member(args, "files");
    if (files && !files->empty()) {
      // The first file alone becomes the target; further files show only in the count. Without a
      // usable path the call has no target.
      if (const std::string* path = string_member((*files)[0], "path")) file_target(out, *path);
    }
  } else if (name == "todo_write") {
    out.arguments = count_of(args, "todos");
  } else if (name == "ask_user_question") {
    out.arguments = count_of(args, "questions");
  } else if (name == "get_goal" || name == "create_goal" || name == "update_goal") {
    out.arguments = pick_scalar_members(args, {"revision", "max_goal_rounds"});
  } else if (name == "subagent" || name == "subagent_fork") {
    out.arguments = pick_scalar_members(args, {"run_in_background"});
    out.spawns_subagent = true;
  } else if (name == "ralph") {
    out.arguments = json::Value(json::Object{});
    const std::string* objective = string_member(args, "objective");
    out.target_kind = EntKind::kSubagent;
    out.target_key = lower_key("sub:ralph:", objective ? std::string_view(*objective) : "");
  } else if (name == "job_kill" || name == "job_output") {
    out.arguments = pick_scalar_members(args, {"wait", "timeout_ms"});
    // The arguments hold just an id, which cannot be turned into a target here. The kind of lookup
    // and the id are handed on instead, and target_key is left alone.
    out.lookup = ToolArgs::Lookup::kJob;
    if (const std::string* id = string_member(args, "job_id")) out.lookup_id = *id;
    out.job_output = name == "job_output";
  } else if (name == "send_message" || name == "interrupt_agent") {
    out.arguments = json::Value(json::Object{});
    out.lookup = ToolArgs::Lookup::kAgent;
    if (const std::string* id = string_member(args, "agent_id")) out.lookup_id = *id;
  } else {
    // An unlisted tool still gets an empty object, so arguments is an object in this branch as in
    // the others that set it directly.
    out.arguments = json::Value(json::Object{});
  }
  return out;
}

// Describes a result by flags, numbers and counts, leaving out its contents. Each member is copied
// only if its type fits, and a result that is not an object gives {}.
json::Value result_shape(const json::Value& canonical) {
  json::Object shape;
  const json::Object* o = canonical.if_object();
  if (!o) return json::Value(std::move(shape));
  const auto member = [o](std::string_view key) { return o->find(key); };
  const auto put = [&shape](std::string_view key, json::Value v) {
    shape.insert_or_assign(std::string(key), std::move(v));
  };

  if (const json::Value* action = member("action")) {
    // Only these two words pass; other text in "action" could be arbitrary output and is left out.
    if (const std::string* s = action->if_string(); s && (*s == "created" || *s == "updated")) {
      put("action", *action);
    }
  }
  if (const json::Value* applied = member("applied");
      applied && (applied->is_bool() || applied->is_number())) {
    put("applied", *applied);
  }
  // Written only when true, so a shape never holds "denied": false.
  if (const json::Value* denied = member("denied"); denied && denied->is_bool() && denied->as_bool()) {
    put("denied", true);
  }
  const json::Value* exit = member("exit_code");
  if (is_number(exit)) put("exit_code", *exit);
  const json::Value* files = member("files");
  const json::Value* paths = member("paths");
  // An array in "files" wins, and "paths" is consulted when "files" is missing or not an array.
  // {"files":["a","b"],"paths":["c"]} gives 2.
  if (files && files->is_array()) {
    put("files", static_cast<uint64_t>(files->as_array().size()));
  } else if (paths && paths->is_array()) {
    put("files", static_cast<uint64_t>(paths->as_array().size()));
  }
  const json::Value* lines = member("lines_returned");
  if (is_number(lines)) put("lines", *lines);
  const json::Value* matched = member("total_matched");
  const json::Value* matches = member("total_matches");
  // Here mere presence decides, unlike with files above: a total_matched that is not a number
  // suppresses total_matches as well, and no count is written.
  if (matched) {
    if (matched->is_number()) put("matches", *matched);
  } else if (is_number(matches)) {
    put("matches", *matches);
  }
  // The unit depends on the type: elements for an array, Unicode scalars for a string, the number
  // itself otherwise.
  if (const json::Value* results = member("results")) {
    if (results->is_array()) {
      put("results", static_cast<uint64_t>(results->as_array().size()));
    } else if (const std::string* s = results->if_string()) {
      put("results", chars(*s));
    } else if (results->is_number()) {
      put("results", *results);
    }
  }
  // total_lines appears only beside lines, and is null when the tool gave no numeric total, which
  // marks the total as unknown and not as zero.
  if (is_number(lines)) {
    const json::Value* total = member("total_lines");
    put("total_lines", is_number(total) ? *total : json::Value(nullptr));
  }
  // Tied to a numeric exit code, so only command-like results carry the flag. A missing or
  // non-boolean value is written as false.
  if (is_number(exit)) {
    const json::Value* truncated = member("truncated");
    put("truncated", truncated && truncated->is_bool() && truncated->as_bool());
  }
  return json::Value(std::move(shape));
}

// Beside `reduce`, so that only this source reads the log's records.
BehaviorModel fold(std::span<const session_log::LogEntry> entries,
                   std::optional<base::Uuid> session_id) {
  // Owns the reduced records for the length of the call; the span below merely points into it. Log
  // order is kept, one record for each entry.
  std::vector<FoldRecord> records;
  records.reserve(entries.size());
  for (const session_log::LogEntry& entry : entries) records.push_back(reduce(entry));
  // Naming the span type selects the overload over FoldRecord, which does the actual folding.
  return fold(std::span<const FoldRecord>(records), session_id);
}

FoldRecord reduce(const session_log::LogEntry& entry) {
  // Computed once and used twice, as the record's time and as Reducer's fallback, so a first token
  // without its own time gets exactly the time of its record.
  const int64_t at = entry_instant(entry);
  return FoldRecord{entry.seq, at,
                    std::visit(Reducer{at}, static_cast<const sl::LogEntryType::Base&>(entry.kind))};
}

}  // namespace brelm::trace
