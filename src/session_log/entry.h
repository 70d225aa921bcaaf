// The records of a session log.
//
// A session is kept as an append-only file of JSON lines, one `LogEntry` per
// line. An entry is an envelope (sequence number, time, optional time in
// milliseconds, ignorable flag) around one record kind (`LogEntryType`): 39
// kinds, plus the `Unknown` tombstone that stands for a line whose kind this
// build does not know. Resuming, paging, compaction, `trace` and the server
// all read the same records through codec.h; nothing else parses a line.
//
// The kinds are plain values that own everything in them. Their field order
// below is the order in which a line writes them; the declarations for the
// mapper at the end of this file say which fields are optional, which take a
// default when missing and which are left out when empty. Messages, both
// content-block forms, tool results, citations and message sources are the
// conversation records of src/protocol, written and read by their codecs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "config/enums.h"
#include "protocol/settings.h"
#include "json/value.h"
#include "protocol/content.h"
#include "protocol/message.h"
#include "protocol/text.h"
#include "protocol/uuid_codec.h"
#include "protocol/web.h"
#include "protocol/web_api.h"
#include "serde/describe.h"

namespace brelm::session_log {

// ---- enumerations carried by records -------------------------------------------

// Where a session title came from.
enum class RenameSource : uint8_t { kFallback, kProvider, kUser };

// How a session came to be, and the status of a background job: shared with
// the clients' records.
using protocol::SessionJobStatus;
using protocol::SessionOrigin;

// How one tool call made from a code cell ended. Read leniently: a spelling
// this build does not know reads as kUnknown rather than failing the line,
// so that a newer code host's outcomes do not make a log unreadable.
enum class ToolOutcome : uint8_t {
  kOk,
  kToolError,
  kDenied,
  kTimeout,
  kCancelled,
  kLimitExceeded,
  kNotStarted,
  kUnknown,
};

// ---- records nested in kinds ------------------------------------------------------

// The new text of one pruned tool result: in the message record `msg_seq`,
// the first tool-result block answering `tool_call_id` gets `pruned_text`.
struct PruneRecord {
  uint64_t msg_seq = 0;
  std::string tool_call_id;
  std::string pruned_text;
  friend bool operator==(const PruneRecord&, const PruneRecord&) = default;
};

struct TodoEntry {
  std::string content;
  std::string status;  // free text; "pending", "in_progress", "completed"
  friend bool operator==(const TodoEntry&, const TodoEntry&) = default;
};

// The whole state of the session's goal after a change.
struct GoalEntry {
  base::Uuid id;
  uint64_t revision = 0;
  std::string objective;
  std::string phase;  // free text; "active", "paused", "blocked", "completed"
  uint64_t rounds_started = 0;
  uint64_t max_rounds = 0;
  std::optional<std::string> blocker_reason;
  friend bool operator==(const GoalEntry&, const GoalEntry&) = default;
};

// The code cell that raised an approval request.
struct ApprovalSource {
  std::string kind;  // "code_cell"
  std::string cell_id;
  std::optional<std::string> job_id;
  std::string label;
  uint32_t index = 0;
  friend bool operator==(const ApprovalSource&, const ApprovalSource&) = default;
};

// ---- the record kinds, in their fixed order ----------------------------------------

struct Message {
  uint64_t turn = 0;
  uint64_t step = 0;
  protocol::Message message;
  friend bool operator==(const Message&, const Message&) = default;
};
struct TurnStart {
  uint64_t turn = 0;
  friend bool operator==(const TurnStart&, const TurnStart&) = default;
};
struct TurnEnd {
  uint64_t turn = 0;
  std::string reason;
  // Set (true) when the process that ran the turn ended without closing
  // it and a later one closed it: why the turn stopped is not known.
  std::optional<bool> cut = std::nullopt;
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
  std::optional<bool> turn_completing;
  std::optional<std::string> finish_reason;
  friend bool operator==(const StepEnd&, const StepEnd&) = default;
};
struct FirstToken {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::optional<int64_t> at_ms;  // written as null when absent
  friend bool operator==(const FirstToken&, const FirstToken&) = default;
};
struct StreamEnd {
  uint64_t turn = 0;
  uint64_t step = 0;
  int64_t at_ms = 0;
  uint64_t server_tool_stall_ms = 0;
  friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
};
struct LlmRetry {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string provider;
  std::string retry_id;
  config::RetryMode mode = config::RetryMode::kNormal;
  uint64_t retry = 0;
  std::optional<uint32_t> max_retries;  // written as null when absent
  uint64_t delay_ms = 0;
  std::string failure;
  friend bool operator==(const LlmRetry&, const LlmRetry&) = default;
};
struct LlmRetryStarted {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string retry_id;
  uint64_t retry = 0;
  friend bool operator==(const LlmRetryStarted&, const LlmRetryStarted&) = default;
};
struct ToolCall {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string call_id;
  std::string name;
  json::Value arguments;
  // The arguments as the model sent them, when they were not valid JSON
  // (`arguments` is then {} and the call was not run).
  base::Boxed<std::string> arguments_text;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string call_id;
  protocol::ToolResultData result;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct CompactionStart {
  uint64_t span_start_seq = 0;
  uint64_t span_end_seq = 0;
  friend bool operator==(const CompactionStart&, const CompactionStart&) = default;
};
struct CompactionSummary {
  protocol::Message summary;
  uint64_t span_start_seq = 0;  // 0: the pending span of compaction_start
  uint64_t span_end_seq = 0;
  base::Boxed<std::string> provider;
  base::Boxed<std::string> model;
  std::optional<uint32_t> max_tokens;
  std::optional<uint32_t> shadowed_token_count;
  friend bool operator==(const CompactionSummary&, const CompactionSummary&) = default;
};
struct CompactionEnd {
  uint32_t freed_tokens = 0;
  std::optional<std::string> error;
  friend bool operator==(const CompactionEnd&, const CompactionEnd&) = default;
};
struct CompactionPrune {
  uint64_t chars_removed = 0;
  uint64_t pruned_count = 0;
  std::vector<PruneRecord> prunes;  // left out of the line when empty
  friend bool operator==(const CompactionPrune&, const CompactionPrune&) = default;
};
struct Rewind {
  uint64_t at_seq = 0;  // the last record that stays
  friend bool operator==(const Rewind&, const Rewind&) = default;
};
struct SessionRename {
  std::string title;
  RenameSource source = RenameSource::kProvider;
  friend bool operator==(const SessionRename&, const SessionRename&) = default;
};
struct ModelSelection {
  protocol::ModelSelection selection;
  std::optional<uint32_t> context_window;
  std::optional<config::LlmApi> llm_api;
  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};
struct QueuePush {
  std::string item_id;
  std::vector<protocol::content::ContentBlock> content;
  friend bool operator==(const QueuePush&, const QueuePush&) = default;
};
struct QueueEdit {
  std::string item_id;
  std::vector<protocol::content::ContentBlock> content;
  friend bool operator==(const QueueEdit&, const QueueEdit&) = default;
};
struct QueueRemove {
  std::string item_id;
  friend bool operator==(const QueueRemove&, const QueueRemove&) = default;
};
struct TodoUpdate {
  std::vector<TodoEntry> items;
  friend bool operator==(const TodoUpdate&, const TodoUpdate&) = default;
};
struct GoalCreate {
  GoalEntry goal;
  friend bool operator==(const GoalCreate&, const GoalCreate&) = default;
};
struct GoalUpdate {
  GoalEntry goal;
  friend bool operator==(const GoalUpdate&, const GoalUpdate&) = default;
};
// The counters of protocol::TokenUsage, laid flat beside turn and step.
struct Usage {
  uint64_t turn = 0;
  uint64_t step = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> total_tokens;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> cache_write_tokens;
  std::optional<uint64_t> reasoning_tokens;
  std::optional<uint64_t> web_search_requests;
  std::optional<uint64_t> web_fetch_requests;
  friend bool operator==(const Usage&, const Usage&) = default;
};
struct StepError {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string code;  // "area/reason", e.g. "llm/stream-error"
  std::string message;
  std::optional<std::string> kind;
  std::optional<uint16_t> http_status;
  friend bool operator==(const StepError&, const StepError&) = default;
};
struct UserQuestion {
  std::string question_id;
  json::Value questions;
  friend bool operator==(const UserQuestion&, const UserQuestion&) = default;
};
struct UserQuestionSettled {
  std::string question_id;
  std::string outcome;  // free text; "answered", "dismissed", "cancelled"
  friend bool operator==(const UserQuestionSettled&, const UserQuestionSettled&) = default;
};
struct ApprovalRequest {
  std::string approval_id;
  std::string tool_name;
  json::Value arguments;
  base::Boxed<ApprovalSource> source;  // left out of the line when absent
  std::optional<std::string> kept_place = std::nullopt;  // the same
  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};
struct ApprovalRequestSettled {
  std::string approval_id;
  std::string outcome;  // free text; "allow", "deny"
  friend bool operator==(const ApprovalRequestSettled&, const ApprovalRequestSettled&) = default;
};
struct SessionInit {
  std::optional<std::string> cwd;
  base::Boxed<std::string> agent_preset;
  base::Boxed<std::string> parent_session;
  std::optional<config::SandboxMode> sandbox_mode;
  std::optional<config::ApprovalPolicy> approval_policy;
  std::optional<std::string> client_kind;
  std::optional<SessionOrigin> origin;
  bool continuable = false;  // written only when true
  std::optional<uint32_t> delegation_depth;
  base::Boxed<std::string> root_session;
  // The id a client created the session under, when that is not the text
  // of the log's UUID (a host's own name for it, another spelling of the
  // UUID): the name it is listed, found and made live under later.
  // Logs written before it was kept have none.
  base::Boxed<std::string> original_id;
  friend bool operator==(const SessionInit&, const SessionInit&) = default;
};
struct PlanMode {
  bool active = false;
  friend bool operator==(const PlanMode&, const PlanMode&) = default;
};
struct ReadGrants {
  std::vector<std::string> paths;
  friend bool operator==(const ReadGrants&, const ReadGrants&) = default;
};
struct ToolMode {
  config::ToolMode mode = config::ToolMode::kNative;
  friend bool operator==(const ToolMode&, const ToolMode&) = default;
};
struct JobStarted {
  std::string job_id;
  std::string kind;  // free text; "bash", "code_cell", "subagent", "subagent_fork"
  std::string label;
  friend bool operator==(const JobStarted&, const JobStarted&) = default;
};
struct JobFinished {
  std::string job_id;
  SessionJobStatus status = SessionJobStatus::kQueued;
  friend bool operator==(const JobFinished&, const JobFinished&) = default;
};
struct SubagentCatalog {
  std::string child_id;
  std::string label;
  std::string mode;  // free text; "continuable", "one-shot"
  friend bool operator==(const SubagentCatalog&, const SubagentCatalog&) = default;
};
struct SeedBoundary {
  bool inherited = false;
  friend bool operator==(const SeedBoundary&, const SeedBoundary&) = default;
};
// Written in the order of its declaration for the mapper below; `index` and
// `outcome` sit beside the flags here so that the four share one word.
struct CodeCellDispatch {
  uint64_t turn = 0;
  uint64_t step = 0;
  std::string cell_id;
  std::string call_id;
  std::string tool_name;
  // Absent when there is nothing to keep: never sent, over the cell's
  // budget, or dropped from an old turn. Left out of the line when absent
  // (or null).
  base::Boxed<json::Value> arguments;
  base::Boxed<json::Value> result;
  uint32_t index = 0;
  ToolOutcome outcome = ToolOutcome::kUnknown;
  bool args_truncated = false;
  bool result_truncated = false;
  uint64_t result_bytes = 0;
  uint64_t duration_ms = 0;
  friend bool operator==(const CodeCellDispatch&, const CodeCellDispatch&) = default;
};
// A line whose kind this build does not know. Nothing of it survives: it
// is written back as the bare tag "unknown".
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

// The variant's position is the kind's number (also accepted as "type").
//
// A class rather than an alias so that copying, moving, destroying and
// comparing it (std::variant's visitation tables over 40 alternatives) is
// compiled once, in entry.cc, instead of in every file that handles
// records: its special members and == are declared here and defined there.
// It is used like the std::variant it is (std::visit, std::get_if,
// std::holds_alternative, index()); the alternatives' count and types come
// from `Base`.
class LogEntryType
    : public std::variant<Message, TurnStart, TurnEnd, StepStart, StepEnd, FirstToken, StreamEnd,
          LlmRetry, LlmRetryStarted, ToolCall, ToolResult, CompactionStart, CompactionSummary,
          CompactionEnd, CompactionPrune, Rewind, SessionRename, ModelSelection, QueuePush,
          QueueEdit, QueueRemove, TodoUpdate, GoalCreate, GoalUpdate, Usage, StepError,
          UserQuestion, UserQuestionSettled, ApprovalRequest, ApprovalRequestSettled, SessionInit,
          PlanMode, ReadGrants, ToolMode, JobStarted, JobFinished, SubagentCatalog, SeedBoundary,
          CodeCellDispatch, Unknown> {
 public:
  using Base = variant;
  // One non-template constructor per kind, defined in entry.cc: building a
  // record then costs its user a call instead of the variant's converting
  // constructor (overload resolution over every kind) and its destructor.
  LogEntryType(Message v);
  LogEntryType(TurnStart v);
  LogEntryType(TurnEnd v);
  LogEntryType(StepStart v);
  LogEntryType(StepEnd v);
  LogEntryType(FirstToken v);
  LogEntryType(StreamEnd v);
  LogEntryType(LlmRetry v);
  LogEntryType(LlmRetryStarted v);
  LogEntryType(ToolCall v);
  LogEntryType(ToolResult v);
  LogEntryType(CompactionStart v);
  LogEntryType(CompactionSummary v);
  LogEntryType(CompactionEnd v);
  LogEntryType(CompactionPrune v);
  LogEntryType(Rewind v);
  LogEntryType(SessionRename v);
  LogEntryType(ModelSelection v);
  LogEntryType(QueuePush v);
  LogEntryType(QueueEdit v);
  LogEntryType(QueueRemove v);
  LogEntryType(TodoUpdate v);
  LogEntryType(GoalCreate v);
  LogEntryType(GoalUpdate v);
  LogEntryType(Usage v);
  LogEntryType(StepError v);
  LogEntryType(UserQuestion v);
  LogEntryType(UserQuestionSettled v);
  LogEntryType(ApprovalRequest v);
  LogEntryType(ApprovalRequestSettled v);
  LogEntryType(SessionInit v);
  LogEntryType(PlanMode v);
  LogEntryType(ReadGrants v);
  LogEntryType(ToolMode v);
  LogEntryType(JobStarted v);
  LogEntryType(JobFinished v);
  LogEntryType(SubagentCatalog v);
  LogEntryType(SeedBoundary v);
  LogEntryType(CodeCellDispatch v);
  LogEntryType(Unknown v);
  using variant::operator=;

  LogEntryType() noexcept;
  LogEntryType(const LogEntryType&);
  LogEntryType(LogEntryType&&) noexcept;
  LogEntryType& operator=(const LogEntryType&);
  LogEntryType& operator=(LogEntryType&&) noexcept;
  ~LogEntryType();

  friend bool operator==(const LogEntryType&, const LogEntryType&);
};

inline constexpr size_t kKindCount = std::variant_size_v<LogEntryType::Base>;  // 40
inline constexpr size_t kUnknownKind = kKindCount - 1;

// The "type" tag of each kind, by position.
inline constexpr std::array<std::string_view, kKindCount> kEntryTags = {
    "message",           "turn_start",
    "turn_end",          "step_start",
    "step_end",          "first_token",
    "stream_end",        "llm_retry",
    "llm_retry_started", "tool_call",
    "tool_result",       "compaction_start",
    "compaction_summary", "compaction_end",
    "compaction_prune",  "rewind",
    "session_rename",    "model_selection",
    "queue_push",        "queue_edit",
    "queue_remove",      "todo_update",
    "goal_create",       "goal_update",
    "usage",             "step_error",
    "user_question",     "user_question_settled",
    "approval_request",  "approval_request_settled",
    "session_init",      "plan_mode",
    "read_grants",       "tool_mode",
    "job_started",       "job_finished",
    "subagent_catalog",  "seed_boundary",
    "code_cell_dispatch", "unknown",
};

// The tag of a kind: "turn_start" for TurnStart.
inline std::string_view entry_tag(const LogEntryType& kind) { return kEntryTags[kind.index()]; }

// The position of a tag among the 39 kinds, compared exactly; every other
// text, "unknown" and "" included, gives kUnknownKind. Never fails.
size_t match_entry_type_tag(std::string_view tag);

// Whether a reader that does not know the kind may keep the record as a
// tombstone: true for the question, approval, tool-mode and code-cell
// kinds, which older builds can live without.
bool kind_is_ignorable(const LogEntryType& kind);

// One record of a session log.
struct LogEntry {
  uint64_t seq = 0;
  LogEntryType kind;
  int64_t at = 0;                // whole seconds since the Unix epoch (UTC)
  std::optional<int64_t> ts_ms;  // the same instant in milliseconds
  bool ignorable = false;

  // A record made now: `at` and `ts_ms` from `now` (rounded down to whole
  // seconds and milliseconds), `ignorable` from the kind.
  static LogEntry create(uint64_t seq, LogEntryType kind, base::WallTime now);

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// ---- field codecs particular to the log ---------------------------------------------

// Text fields are written through protocol::TextCodec: text that is not
// UTF-8 is written lossily instead of producing a line nobody can read.
template <class R, class M>
constexpr auto text(std::string_view key, M R::*member) {
  return protocol::text_field(key, member);
}

// Free JSON values go through protocol::JsonValueCodec for the same reason
// (a json::Value member, or an optional one).
template <class R, class M>
constexpr auto free_json(std::string_view key, M R::*member) {
  return serde::field<protocol::JsonValueCodec>(key, member);
}

// The selection of a model_selection record: the settings' ModelSelection
// type, in the log's form (every field may be missing; `reasoning_effort`
// is written as null when absent). Defined after the declarations below.
struct SelectionCodec;

}  // namespace brelm::session_log

// ---- declarations for the mapper ----------------------------------------------------

namespace brelm::serde {

template <>
struct Describe<session_log::RenameSource> {
  static constexpr EnumOpts enumeration{.name = "RenameSource"};
  static constexpr std::array variants = {Variant{"fallback"}, Variant{"provider"},
                                          Variant{"user"}};
};
template <>
struct Describe<session_log::ToolOutcome> {
  static constexpr EnumOpts enumeration{.name = "ToolOutcome", .catch_all = 7};
  static constexpr std::array variants = {
      Variant{"ok"},      Variant{"tool_error"},     Variant{"denied"},      Variant{"timeout"},
      Variant{"cancelled"}, Variant{"limit_exceeded"}, Variant{"not_started"}, Variant{"unknown"}};
};

template <>
struct Describe<session_log::PruneRecord> {
  using T = session_log::PruneRecord;
  static constexpr RecordOpts record{.name = "PruneRecord"};
  static constexpr auto fields = serde::Fields{
      field("msg_seq", &T::msg_seq),
      session_log::text("tool_call_id", &T::tool_call_id),
      session_log::text("pruned_text", &T::pruned_text),
  };
};
template <>
struct Describe<session_log::TodoEntry> {
  using T = session_log::TodoEntry;
  static constexpr RecordOpts record{.name = "TodoEntry"};
  static constexpr auto fields = serde::Fields{
      session_log::text("content", &T::content),
      session_log::text("status", &T::status),
  };
};
template <>
struct Describe<session_log::GoalEntry> {
  using T = session_log::GoalEntry;
  static constexpr RecordOpts record{.name = "GoalEntry"};
  static constexpr auto fields = serde::Fields{
      field<protocol::UuidCodec>("id", &T::id),
      field("revision", &T::revision),
      session_log::text("objective", &T::objective),
      session_log::text("phase", &T::phase),
      field("rounds_started", &T::rounds_started),
      field("max_rounds", &T::max_rounds),
      session_log::text("blocker_reason", &T::blocker_reason),
  };
};
template <>
struct Describe<session_log::ApprovalSource> {
  using T = session_log::ApprovalSource;
  static constexpr RecordOpts record{.name = "ApprovalSource"};
  static constexpr auto fields = serde::Fields{
      session_log::text("kind", &T::kind),
      session_log::text("cell_id", &T::cell_id),
      // May be left off the end of the array form, like the two after it.
      session_log::text("job_id", &T::job_id).defaulted(),
      session_log::text("label", &T::label).defaulted(),
      field("index", &T::index).defaulted(),
  };
};

// The log's form of the settings' ModelSelection.
namespace session_log_detail {
struct Selection {
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning_effort;
};
}  // namespace session_log_detail

template <>
struct Describe<session_log_detail::Selection> {
  using T = session_log_detail::Selection;
  static constexpr RecordOpts record{.name = "ModelSelection"};
  static constexpr auto fields = serde::Fields{
      session_log::text("provider", &T::provider).defaulted(),
      session_log::text("model", &T::model).defaulted(),
      session_log::text("reasoning_effort", &T::reasoning_effort)
          .defaulted()
          .write_null_when_absent(),
  };
};

}  // namespace brelm::serde

namespace brelm::session_log {

struct SelectionCodec {
  static constexpr std::string_view expected = "struct ModelSelection";
  template <class S>
  static serde::Status read(S& s, protocol::ModelSelection& out) {
    serde::session_log_detail::Selection sel;
    if (auto st = serde::read_record(s, sel); !st) return st;
    out.provider = std::move(sel.provider);
    out.model = std::move(sel.model);
    out.reasoning_effort = std::move(sel.reasoning_effort);
    return {};
  }
  template <class W>
  static void write(W& w, const protocol::ModelSelection& v) {
    serde::write_record(
        w, serde::session_log_detail::Selection{v.provider, v.model, v.reasoning_effort});
  }
};

}  // namespace brelm::session_log

namespace brelm::serde {

// Every kind is a record read from the line's own object (never as an
// array: only nested records have a positional form).
#define BRELM_KIND(Type)                                                             \
  using T = session_log::Type;                                                       \
  static constexpr RecordOpts record {                                               \
    .name = "LogEntryType::" #Type, .expect_prefix = "struct variant ", .array_form = false \
  }

template <>
struct Describe<session_log::Message> {
  BRELM_KIND(Message);
  static constexpr auto fields = serde::Fields{
      field("turn", &T::turn), field("step", &T::step), field("message", &T::message)};
};
template <>
struct Describe<session_log::TurnStart> {
  BRELM_KIND(TurnStart);
  static constexpr auto fields = serde::Fields{field("turn", &T::turn)};
};
template <>
struct Describe<session_log::TurnEnd> {
  BRELM_KIND(TurnEnd);
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), session_log::text("reason", &T::reason),
                    field("cut", &T::cut)};
};
template <>
struct Describe<session_log::StepStart> {
  BRELM_KIND(StepStart);
  static constexpr auto fields = serde::Fields{field("turn", &T::turn), field("step", &T::step)};
};
template <>
struct Describe<session_log::StepEnd> {
  BRELM_KIND(StepEnd);
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), field("step", &T::step),
                 field("turn_completing", &T::turn_completing),
                 session_log::text("finish_reason", &T::finish_reason)};
};
template <>
struct Describe<session_log::FirstToken> {
  BRELM_KIND(FirstToken);
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), field("step", &T::step),
                 field("at_ms", &T::at_ms).write_null_when_absent()};
};
template <>
struct Describe<session_log::StreamEnd> {
  BRELM_KIND(StreamEnd);
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), field("step", &T::step), field("at_ms", &T::at_ms),
                 field("server_tool_stall_ms", &T::server_tool_stall_ms).defaulted()};
};
template <>
struct Describe<session_log::LlmRetry> {
  BRELM_KIND(LlmRetry);
  static constexpr auto fields = serde::Fields{
      field("turn", &T::turn),
      field("step", &T::step),
      session_log::text("provider", &T::provider),
      session_log::text("retry_id", &T::retry_id),
      field("mode", &T::mode),
      field("retry", &T::retry),
      field("max_retries", &T::max_retries).write_null_when_absent(),
      field("delay_ms", &T::delay_ms),
      session_log::text("failure", &T::failure)};
};
template <>
struct Describe<session_log::LlmRetryStarted> {
  BRELM_KIND(LlmRetryStarted);
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), field("step", &T::step),
                 session_log::text("retry_id", &T::retry_id), field("retry", &T::retry)};
};
template <>
struct Describe<session_log::ToolCall> {
  BRELM_KIND(ToolCall);
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), field("step", &T::step),
                 session_log::text("call_id", &T::call_id), session_log::text("name", &T::name),
                 session_log::free_json("arguments", &T::arguments),
                 session_log::text("arguments_text", &T::arguments_text)};
};
template <>
struct Describe<session_log::ToolResult> {
  BRELM_KIND(ToolResult);
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn), field("step", &T::step),
                 session_log::text("call_id", &T::call_id), field("result", &T::result)};
};
template <>
struct Describe<session_log::CompactionStart> {
  BRELM_KIND(CompactionStart);
  static constexpr auto fields = serde::Fields{field("span_start_seq", &T::span_start_seq),
                                            field("span_end_seq", &T::span_end_seq)};
};
template <>
struct Describe<session_log::CompactionSummary> {
  BRELM_KIND(CompactionSummary);
  static constexpr auto fields = serde::Fields{
      field("summary", &T::summary),
      field("span_start_seq", &T::span_start_seq).defaulted(),
      field("span_end_seq", &T::span_end_seq).defaulted(),
      session_log::text("provider", &T::provider),
      session_log::text("model", &T::model),
      field("max_tokens", &T::max_tokens),
      field("shadowed_token_count", &T::shadowed_token_count)};
};
template <>
struct Describe<session_log::CompactionEnd> {
  BRELM_KIND(CompactionEnd);
  static constexpr auto fields = serde::Fields{field("freed_tokens", &T::freed_tokens).defaulted(),
                                            session_log::text("error", &T::error)};
};
template <>
struct Describe<session_log::CompactionPrune> {
  BRELM_KIND(CompactionPrune);
  static constexpr auto fields =
      serde::Fields{field<Usize>("chars_removed", &T::chars_removed),
                 field<Usize>("pruned_count", &T::pruned_count),
                 field("prunes", &T::prunes).defaulted().write_if_non_empty()};
};
template <>
struct Describe<session_log::Rewind> {
  BRELM_KIND(Rewind);
  static constexpr auto fields = serde::Fields{field("at_seq", &T::at_seq)};
};
template <>
struct Describe<session_log::SessionRename> {
  BRELM_KIND(SessionRename);
  static constexpr auto fields = serde::Fields{session_log::text("title", &T::title),
                                            field("source", &T::source).defaulted()};
};
template <>
struct Describe<session_log::ModelSelection> {
  BRELM_KIND(ModelSelection);
  static constexpr auto fields =
      serde::Fields{field<session_log::SelectionCodec>("selection", &T::selection),
                 field("context_window", &T::context_window), field("llm_api", &T::llm_api)};
};
template <>
struct Describe<session_log::QueuePush> {
  BRELM_KIND(QueuePush);
  static constexpr auto fields =
      serde::Fields{session_log::text("item_id", &T::item_id), field("content", &T::content)};
};
template <>
struct Describe<session_log::QueueEdit> {
  BRELM_KIND(QueueEdit);
  static constexpr auto fields =
      serde::Fields{session_log::text("item_id", &T::item_id), field("content", &T::content)};
};
template <>
struct Describe<session_log::QueueRemove> {
  BRELM_KIND(QueueRemove);
  static constexpr auto fields = serde::Fields{session_log::text("item_id", &T::item_id)};
};
template <>
struct Describe<session_log::TodoUpdate> {
  BRELM_KIND(TodoUpdate);
  static constexpr auto fields = serde::Fields{field("items", &T::items)};
};
template <>
struct Describe<session_log::GoalCreate> {
  BRELM_KIND(GoalCreate);
  static constexpr auto fields = serde::Fields{field("goal", &T::goal)};
};
template <>
struct Describe<session_log::GoalUpdate> {
  BRELM_KIND(GoalUpdate);
  static constexpr auto fields = serde::Fields{field("goal", &T::goal)};
};
template <>
struct Describe<session_log::Usage> {
  BRELM_KIND(Usage);
  static constexpr auto fields = serde::Fields{
      field("turn", &T::turn),
      field("step", &T::step),
      field("input_tokens", &T::input_tokens),
      field("output_tokens", &T::output_tokens),
      field("total_tokens", &T::total_tokens),
      field("cache_read_tokens", &T::cache_read_tokens),
      field("cache_write_tokens", &T::cache_write_tokens),
      field("reasoning_tokens", &T::reasoning_tokens),
      field("web_search_requests", &T::web_search_requests),
      field("web_fetch_requests", &T::web_fetch_requests)};
};
template <>
struct Describe<session_log::StepError> {
  BRELM_KIND(StepError);
  static constexpr auto fields =
      serde::Fields{field("turn", &T::turn),
                 field("step", &T::step),
                 session_log::text("code", &T::code),
                 session_log::text("message", &T::message),
                 session_log::text("kind", &T::kind),
                 field("http_status", &T::http_status)};
};
template <>
struct Describe<session_log::UserQuestion> {
  BRELM_KIND(UserQuestion);
  static constexpr auto fields = serde::Fields{session_log::text("question_id", &T::question_id),
                                            session_log::free_json("questions", &T::questions)};
};
template <>
struct Describe<session_log::UserQuestionSettled> {
  BRELM_KIND(UserQuestionSettled);
  static constexpr auto fields = serde::Fields{session_log::text("question_id", &T::question_id),
                                            session_log::text("outcome", &T::outcome)};
};
template <>
struct Describe<session_log::ApprovalRequest> {
  BRELM_KIND(ApprovalRequest);
  static constexpr auto fields =
      serde::Fields{session_log::text("approval_id", &T::approval_id),
                 session_log::text("tool_name", &T::tool_name),
                 session_log::free_json("arguments", &T::arguments), field("source", &T::source),
                 session_log::text("kept_place", &T::kept_place)};
};
template <>
struct Describe<session_log::ApprovalRequestSettled> {
  BRELM_KIND(ApprovalRequestSettled);
  static constexpr auto fields = serde::Fields{session_log::text("approval_id", &T::approval_id),
                                            session_log::text("outcome", &T::outcome)};
};
template <>
struct Describe<session_log::SessionInit> {
  BRELM_KIND(SessionInit);
  static constexpr auto fields = serde::Fields{
      session_log::text("cwd", &T::cwd),
      session_log::text("agent_preset", &T::agent_preset),
      session_log::text("parent_session", &T::parent_session),
      field("sandbox_mode", &T::sandbox_mode),
      field("approval_policy", &T::approval_policy),
      session_log::text("client_kind", &T::client_kind),
      field("origin", &T::origin),
      field("continuable", &T::continuable).defaulted().write_if_true(),
      field("delegation_depth", &T::delegation_depth),
      session_log::text("root_session", &T::root_session),
      session_log::text("original_id", &T::original_id)};
};
template <>
struct Describe<session_log::PlanMode> {
  BRELM_KIND(PlanMode);
  static constexpr auto fields = serde::Fields{field("active", &T::active)};
};
template <>
struct Describe<session_log::ReadGrants> {
  BRELM_KIND(ReadGrants);
  static constexpr auto fields =
      serde::Fields{field<VectorCodec<std::string, protocol::TextCodec>>("paths", &T::paths)};
};
template <>
struct Describe<session_log::ToolMode> {
  BRELM_KIND(ToolMode);
  static constexpr auto fields = serde::Fields{field("mode", &T::mode)};
};
template <>
struct Describe<session_log::JobStarted> {
  BRELM_KIND(JobStarted);
  static constexpr auto fields =
      serde::Fields{session_log::text("job_id", &T::job_id), session_log::text("kind", &T::kind),
                 session_log::text("label", &T::label)};
};
template <>
struct Describe<session_log::JobFinished> {
  BRELM_KIND(JobFinished);
  static constexpr auto fields =
      serde::Fields{session_log::text("job_id", &T::job_id), field("status", &T::status)};
};
template <>
struct Describe<session_log::SubagentCatalog> {
  BRELM_KIND(SubagentCatalog);
  static constexpr auto fields =
      serde::Fields{session_log::text("child_id", &T::child_id),
                 session_log::text("label", &T::label), session_log::text("mode", &T::mode)};
};
template <>
struct Describe<session_log::SeedBoundary> {
  BRELM_KIND(SeedBoundary);
  static constexpr auto fields = serde::Fields{field("inherited", &T::inherited)};
};
template <>
struct Describe<session_log::CodeCellDispatch> {
  BRELM_KIND(CodeCellDispatch);
  static constexpr auto fields = serde::Fields{
      field("turn", &T::turn),
      field("step", &T::step),
      session_log::text("cell_id", &T::cell_id),
      field("index", &T::index),
      session_log::text("call_id", &T::call_id),
      session_log::text("tool_name", &T::tool_name),
      session_log::free_json("arguments", &T::arguments).defaulted().write_omit_null(),
      field("outcome", &T::outcome),
      session_log::free_json("result", &T::result).defaulted().write_omit_null(),
      field("args_truncated", &T::args_truncated).defaulted().write_if_true(),
      field("result_truncated", &T::result_truncated).defaulted().write_if_true(),
      field("result_bytes", &T::result_bytes).defaulted(),
      field("duration_ms", &T::duration_ms).defaulted()};
};
template <>
struct Describe<session_log::Unknown> {
  BRELM_KIND(Unknown);
  static constexpr auto fields = serde::Fields{};
};

#undef BRELM_KIND

}  // namespace brelm::serde
