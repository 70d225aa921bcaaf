// A session-log record reduced to what the behaviour fold reads.
//
// `reduce` turns one `LogEntry` into a `FoldRecord`: its seq, its instant
// and, per kind, the numbers, ids and labels the fold uses. Texts become
// character counts (message text and reasoning, titles, step-error
// messages); a tool call (or a code cell's call) becomes the shape of its
// arguments: the key of the entity it targets with that entity's attributes,
// the named booleans and numbers it passed, text sizes and a program label;
// a tool result becomes its result shape and the facts its error code
// depends on. Names copied as logged pass `logged_label`; finish reasons and
// turn-end reasons are kept only when identifier-like; outcomes, statuses,
// phases and kinds are mapped to their vocabularies here.
//
// So the only outside texts a FoldRecord holds are those the fold must
// match exactly and never shows: entity keys (paths, search patterns,
// hosts, queries, lowercased subagent labels and objectives), todo contents
// (which keep a todo's id), and the ids of calls, jobs, children, questions,
// approvals and queue items (a message's request id is a queue item's id).
// A code cell's id is kept as logged: the trace shows it.
//
// Records are plain values; `reduce` is pure and may run concurrently. A
// session's records take a fraction of its log's memory, so a consumer may
// keep them for the session's life.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "json/value.h"
#include "trace/labels.h"
#include "trace/model.h"

namespace brelm::session_log {
struct LogEntry;  // session_log/entry.h
}

namespace brelm::trace {

// A value on the heap, copied deeply: keeps the large, rare kinds from
// widening every record.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// ---- vocabularies ------------------------------------------------------------------

enum class TodoStatus : uint8_t { kPending, kInProgress, kCompleted, kOther };
enum class GoalPhase : uint8_t { kActive, kPaused, kBlocked, kCompleted, kOther };
// How a wait ended; a settle record's outcome outside these words has none.
enum class WaitOutcome : uint8_t { kDeny, kAllow, kExpired, kAnswered, kDismissed };
// Kinds of model-step failure; any other logged kind is kUnknown.
enum class StepErrorKind : uint8_t {
  kAuth,
  kNetwork,
  kTimeout,
  kUnknown,
  kHttp4xx,
  kHttp5xx,
  kRateLimited,
  kInvalidRequest,
  kContextOverflow,
};
// How a code cell's call ended; kUnknown for an outcome this build does
// not know.
enum class CellOutcome : uint8_t {
  kOk,
  kToolError,
  kDenied,
  kTimeout,
  kCancelled,
  kLimitExceeded,
  kNotStarted,
  kUnknown,
};

std::string_view label(TodoStatus v);   // "pending", "in_progress", "completed", "other"
std::string_view label(GoalPhase v);    // "active", ..., "other"
std::string_view label(WaitOutcome v);  // "deny", "allow", ...
std::string_view label(StepErrorKind v);  // "auth", ..., "http_4xx", ...
std::string_view label(CellOutcome v);  // "ok", "tool_error", ..., "unknown"

// ---- the shape of a tool call's arguments ----------------------------------------------

// What a tool call's name and arguments tell, before the fold resolves its
// target to an entity.
struct ToolArgs {
  enum class Lookup : uint8_t { kNone, kJob, kAgent };

  json::Value arguments;  // always an object
  // The entity the call targets by key (an entity key never leaves the fold).
  std::optional<EntKind> target_kind;
  std::string target_key;
  // Attributes of a new entity of that key.
  std::optional<std::string_view> file_extension;
  std::optional<std::string_view> web_domain;
  std::optional<PathShape> path;
  // Else a target found by the id of a job or subagent the session knows.
  Lookup lookup = Lookup::kNone;
  std::optional<std::string> lookup_id;
  std::optional<uint64_t> replaced_chars;     // "edit"
  std::optional<uint64_t> replacement_chars;  // "edit"
  std::optional<uint64_t> written_chars;      // "write"
  std::optional<std::string_view> program;    // "bash", "pwsh"
  bool spawns_subagent = false;               // "subagent", "subagent_fork"
  bool job_output = false;                    // "job_output": may wait on a subagent
  friend bool operator==(const ToolArgs&, const ToolArgs&) = default;
};

// The shape of a call of tool `name` (matched exactly) with `arguments`;
// arguments that are not an object, and members of the wrong JSON type,
// count as absent.
ToolArgs tool_args(std::string_view name, const json::Value& arguments);

// The summary of a tool's structured result: named counts, numbers and
// flags ("matches", "files", "lines", "total_lines", "exit_code",
// "truncated", "applied", "action", "denied", "results"); an empty object
// for a result that is not an object.
json::Value result_shape(const json::Value& canonical);

// ---- the reduced kinds -------------------------------------------------------------------

namespace reduced {

enum class Speaker : uint8_t { kOther, kUser, kAssistant };

struct MessageIds {
  std::optional<std::string> rpc_id;  // the queue item the message delivers, if any
  std::string model;     // logged_label; empty when absent
  std::string provider;  // idem
  friend bool operator==(const MessageIds&, const MessageIds&) = default;
};
struct Message {
  uint64_t turn = 0;
  uint64_t step = 0;
  uint64_t text_chars = 0;       // all text blocks
  uint64_t reasoning_chars = 0;  // all reasoning blocks
  std::string_view source_kind;  // the message source's kind id; empty: no source
  Boxed<MessageIds> ids;         // absent when it has none of them
  base::Uuid related;            // a settled child's or a sending agent's session
  uint32_t text_blocks = 0;
  bool has_related = false;
  Speaker speaker = Speaker::kOther;
  friend bool operator==(const Message&, const Message&) = default;
};
struct TurnStart {
  uint64_t turn = 0;
  friend bool operator==(const TurnStart&, const TurnStart&) = default;
};
struct TurnEnd {
  uint64_t turn = 0;
  std::string reason;  // identifier-like; empty: none
  friend bool operator==(const TurnEnd&, const TurnEnd&) = default;
};
struct StepStart {
  uint64_t turn = 0;
  uint64_t step = 0;
  friend bool operator==(const StepStart&, const StepStart&) = default;
};
struct StepEnd {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string finish_reason;  // identifier-like; empty: none
  friend bool operator==(const StepEnd&, const StepEnd&) = default;
};
struct FirstToken {
  uint64_t turn = 0;
  uint64_t step = 0;
  int64_t at = 0;  // the token's own instant, else the record's
  friend bool operator==(const FirstToken&, const FirstToken&) = default;
};
struct StreamEnd {
  uint64_t turn = 0;
  uint64_t step = 0;
  int64_t at = 0;
  uint64_t server_tool_stall_ms = 0;
  friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};
struct LlmRetry {
  uint64_t turn = 0;
  uint64_t step = 0;
  uint64_t delay_ms = 0;
  friend bool operator==(const LlmRetry&, const LlmRetry&) = default;
};
struct ToolCall {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string call_id;
  std::string name;  // logged_label
  ToolArgs args;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
  std::string call_id;
  json::Value shape;
  // The error code of a result of any tool but an MCP server's: an
  // identifier-like code of the result, "denied", "not_found",
  // "nonzero_exit", "tool_error"; empty: none.
  std::string code;
  bool is_error = false;
  bool denied = false;  // the result says "denied": true
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct CodeCell {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string cell_id;
  std::string tool_name;  // logged_label
  ToolArgs args;          // of null arguments when the log cut them
  CellOutcome outcome = CellOutcome::kUnknown;
  uint64_t duration_ms = 0;
  friend bool operator==(const CodeCell&, const CodeCell&) = default;
};
struct SessionRename {
  uint64_t title_chars = 0;
  friend bool operator==(const SessionRename&, const SessionRename&) = default;
};
struct ModelSelection {
  std::string provider;  // logged_label
  std::string model;     // logged_label
  std::optional<std::string> reasoning_effort;  // logged_label
  std::optional<std::string_view> llm_api;      // "openai_completions", ...
  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};
struct QueuePush {
  std::string item_id;
  friend bool operator==(const QueuePush&, const QueuePush&) = default;
};
struct TodoItem {
  std::string content;
  TodoStatus status = TodoStatus::kOther;
  friend bool operator==(const TodoItem&, const TodoItem&) = default;
};
struct TodoUpdate {
  std::vector<TodoItem> items;
  friend bool operator==(const TodoUpdate&, const TodoUpdate&) = default;
};
struct Goal {
  base::Uuid id;
  uint64_t revision = 0;
  GoalPhase phase = GoalPhase::kOther;
  bool update = false;  // goal_update; else goal_create
  friend bool operator==(const Goal&, const Goal&) = default;
};
// Optional counts are kept beside a mask of the ones present.
struct Usage {
  enum : uint8_t { kCacheRead = 1, kReasoning = 2, kWebSearch = 4, kWebFetch = 8 };
  uint64_t turn = 0;
  uint64_t step = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t reasoning_tokens = 0;
  uint64_t web_search_requests = 0;
  uint64_t web_fetch_requests = 0;
  uint8_t present = 0;
  std::optional<uint64_t> get(uint8_t bit, uint64_t value) const {
    return (present & bit) ? std::optional<uint64_t>(value) : std::nullopt;
  }
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct StepError {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string code;  // logged_label
  uint64_t message_chars = 0;
  std::optional<StepErrorKind> kind;
  std::optional<uint16_t> http_status;
  friend bool operator==(const StepError&, const StepError&) = default;
};
struct UserQuestion {
  std::string question_id;
  friend bool operator==(const UserQuestion&, const UserQuestion&) = default;
};
struct UserQuestionSettled {
  std::string question_id;
  std::optional<WaitOutcome> outcome;
  friend bool operator==(const UserQuestionSettled&, const UserQuestionSettled&) = default;
};
struct ApprovalRequest {
  std::string approval_id;
  std::string tool_name;  // logged_label
  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};
struct ApprovalRequestSettled {
  std::string approval_id;
  std::optional<WaitOutcome> outcome;
  friend bool operator==(const ApprovalRequestSettled&, const ApprovalRequestSettled&) = default;
};
struct SessionInit {
  std::optional<std::string> agent_preset;  // logged_label
  std::optional<std::string> client_kind;   // logged_label
  std::optional<base::Uuid> parent_session;  // when it was a UUID
  std::optional<base::Uuid> root_session;    // idem
  std::optional<std::string_view> sandbox_mode;     // "read-only", ...
  std::optional<std::string_view> approval_policy;  // "ask", "never"
  std::optional<std::string_view> origin;           // "subagent", "fork", "fresh"
  std::optional<uint32_t> delegation_depth;
  bool continuable = false;
  friend bool operator==(const SessionInit&, const SessionInit&) = default;
};
struct PlanMode {
  bool active = false;
  friend bool operator==(const PlanMode&, const PlanMode&) = default;
};
struct JobStarted {
  std::string job_id;
  std::string kind;  // logged_label
  bool subagent = false;  // kind "subagent"
  // A subagent job: the key of the subagent it runs, "sub:" and its
  // lowercased label; else none, and the program of the job's command.
  std::string subagent_key;
  std::optional<std::string_view> program;
  friend bool operator==(const JobStarted&, const JobStarted&) = default;
};
struct JobFinished {
  std::string job_id;
  std::string_view status;  // "queued", "running", "completed", "failed", "cancelled"
  friend bool operator==(const JobFinished&, const JobFinished&) = default;
};
struct SubagentCatalog {
  std::string child_id;  // as logged: send_message and interrupt_agent name it so
  std::string key;       // "sub:child:" and the lowercased child id
  std::optional<base::Uuid> child_session;
  std::string mode;  // logged_label
  friend bool operator==(const SubagentCatalog&, const SubagentCatalog&) = default;
};
// A kind the fold does not read (compactions, rewinds, queue edits and
// removals, read grants, tool modes, seed boundaries, retry starts and
// unknown kinds): only its seq and instant remain.
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};

// Copy, move, destruction and comparison are defined in record.cc.
class Kind
    : public std::variant<Message, TurnStart, TurnEnd, StepStart, StepEnd, FirstToken, StreamEnd,
                          LlmRetry, Boxed<ToolCall>, Boxed<ToolResult>, Boxed<CodeCell>,
                          SessionRename, Boxed<ModelSelection>, QueuePush, TodoUpdate, Goal,
                          Usage, StepError, UserQuestion, UserQuestionSettled, ApprovalRequest,
                          ApprovalRequestSettled, Boxed<SessionInit>, PlanMode,
                          Boxed<JobStarted>, JobFinished, Boxed<SubagentCatalog>, Ignored> {
 public:
  using variant::variant;
  using variant::operator=;
  Kind() noexcept;
  Kind(const Kind&);
  Kind(Kind&&) noexcept;
  Kind& operator=(const Kind&);
  Kind& operator=(Kind&&) noexcept;
  ~Kind();
  friend bool operator==(const Kind&, const Kind&);
};

}  // namespace reduced

struct FoldRecord {
  uint64_t seq = 0;
  int64_t at_ms = 0;  // the record's ts_ms, else its `at` seconds times 1000
  reduced::Kind kind;
  friend bool operator==(const FoldRecord&, const FoldRecord&) = default;
};

// The reduced form of `entry`. Never fails.
FoldRecord reduce(const session_log::LogEntry& entry);

}  // namespace brelm::trace
