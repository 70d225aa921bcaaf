/*
 * Turns the records of a session log into the events clients read, either as a full list or as a
 * page of the newest ones, and builds the session header. Each conversion has two stages:
 * event_type decides from a record's kind whether it yields an event, and event_data then builds
 * the content. Between them stand the spans computed from the log, which drop rewound conversation
 * records and mark those a compaction has replaced. Paging relies on this split: it finds where a
 * page starts from types alone and builds data just for the records after that point.
 */
#include "history/projection.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "derive/projections.h"
#include "derive/ranges.h"
#include "protocol/event_data.h"
#include "protocol/records.h"
#include "protocol/session.h"
#include "session_log/entry.h"

namespace brelm::history {

namespace {

namespace sl = session_log;
namespace ev = protocol::event;
namespace ph = protocol::history;
using json::Object;
using json::Value;
using Type = SessionEventType;

// Folds to true when T is exactly one of Kinds. T must already be stripped of const and reference,
// which the visitors do with std::decay_t.
template <class T, class... Kinds>
inline constexpr bool kIsOneOf = (std::is_same_v<T, Kinds> || ...);

// The kinds a rewind removes from the history: the conversation's own,
// with a cut step's first token. Settings, model selections, renames and
// the like stay: a rewind does not undo them.
bool dropped_when_dead(const sl::LogEntryType& kind) {
  return std::visit(
      [](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        // Of the kinds that yield an event, Rewind and ModelSelection are absent here, so their
        // events stay visible inside a rewound range. Nothing at compile time checks this list: a
        // new conversation kind has to be added by hand, or its events outlive a rewind.
        return kIsOneOf<T, sl::Message, sl::TurnStart, sl::TurnEnd, sl::StepStart, sl::StepEnd, sl::FirstToken,
                        sl::LlmRetry, sl::LlmRetryStarted, sl::ToolCall, sl::ToolResult,
                        sl::CompactionStart, sl::CompactionSummary, sl::CompactionEnd,
                        sl::StepError, sl::UserQuestion, sl::UserQuestionSettled,
                        sl::ApprovalRequest, sl::ApprovalRequestSettled, sl::CodeCellDispatch>;
      },
      kind);
}

// A user message that only carries tool results back to the model; the
// tool-result events already show them.
bool only_tool_results(const protocol::Message& m) {
  // Without this test the loop would accept an empty message as one made of tool results, and its
  // event would be lost.
  if (m.content.empty()) return false;
  for (const protocol::message::ContentBlock& b : m.content) {
    if (!std::holds_alternative<protocol::ToolResultData>(b.value)) return false;
  }
  return true;
}

// The type of a record's event, or none; decided without building data, so
// that a page is cut before its events are built.
std::optional<Type> event_type(const sl::LogEntryType& kind) {
  // The visitor is compiled once per record kind and if constexpr keeps the one matching branch. A
  // type added here needs its data in event_data as well.
  return std::visit(
      [](const auto& k) -> std::optional<Type> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, sl::Message>) {
          switch (k.message.role) {
            case protocol::Role::kUser:
              // One block of another sort, such as text next to the results, is enough to make the
              // message an event.
              if (only_tool_results(k.message)) return std::nullopt;
              return Type::kUserMessage;
            case protocol::Role::kAssistant:
              return Type::kAssistantMessage;
            case protocol::Role::kSystem:
            case protocol::Role::kTool:
              // The system and tool roles share the return after the switch, so a message with the
              // tool role is reported as a system message.
              break;
          }
          return Type::kSystemMessage;
        } else if constexpr (std::is_same_v<T, sl::TurnStart>) {
          return Type::kTurnStart;
        } else if constexpr (std::is_same_v<T, sl::TurnEnd>) {
          return Type::kTurnEnd;
        } else if constexpr (std::is_same_v<T, sl::StepStart>) {
          return Type::kStepStart;
        } else if constexpr (std::is_same_v<T, sl::StepEnd>) {
          return Type::kStepEnd;
        } else if constexpr (std::is_same_v<T, sl::LlmRetry>) {
          return Type::kLlmRetry;
        } else if constexpr (std::is_same_v<T, sl::LlmRetryStarted>) {
          return Type::kLlmRetryStarted;
        } else if constexpr (std::is_same_v<T, sl::ToolCall>) {
          return Type::kToolCall;
        } else if constexpr (std::is_same_v<T, sl::ToolResult>) {
          return Type::kToolResult;
        } else if constexpr (kIsOneOf<T, sl::CompactionStart, sl::CompactionEnd, sl::Rewind>) {
          // Three kinds share one type; event_data gives each its own builder.
          return Type::kRequestContext;
        } else if constexpr (std::is_same_v<T, sl::CompactionSummary>) {
          return Type::kSystemMessage;
        } else if constexpr (std::is_same_v<T, sl::ModelSelection>) {
          return Type::kModelSelection;
        } else if constexpr (std::is_same_v<T, sl::StepError>) {
          return Type::kAssistantAttempt;
        } else if constexpr (kIsOneOf<T, sl::FirstToken, sl::UserQuestion, sl::UserQuestionSettled,
                                      sl::ApprovalRequest, sl::ApprovalRequestSettled>) {
          // These kinds travel under the assistant message type, so is_message_like counts them
          // towards a page's limit just like real assistant messages.
          return Type::kAssistantMessage;
        } else if constexpr (std::is_same_v<T, sl::CodeCellDispatch>) {
          return Type::kCodeCellDispatch;
        } else {
          // A kind added to the log's variant fails to compile here until it is given a type or
          // listed as silent, so a new record cannot vanish from the history unnoticed.
          static_assert(kIsOneOf<T, sl::StreamEnd, sl::CompactionPrune, sl::SessionRename,
                                 sl::QueuePush, sl::QueueEdit, sl::QueueRemove, sl::TodoUpdate,
                                 sl::GoalCreate, sl::GoalUpdate, sl::Usage, sl::SessionInit,
                                 sl::PlanMode, sl::ReadGrants, sl::ToolMode, sl::JobStarted,
                                 sl::JobFinished, sl::SubagentCatalog, sl::SeedBoundary,
                                 sl::Unknown>,
                        "every record kind either yields an event or is listed as yielding none");
          return std::nullopt;
        }
      },
      kind);
}

// The data of the live event that reports the same thing, so that the two
// cannot drift apart.
Value live_data(ev::EventValue e) {
  // Wraps the value in a live event, converts it the way live events are converted and keeps the
  // data alone. Type, sequence number and time are filled in by build_event from the record.
  return ph::event_to_session_event(ev::Event{std::move(e)}, 0, 0).data;
}

// `v`: a std::optional or a base::Boxed.
template <class O>
Value value_or_null(const O& v) {
  // An absent value still yields a Value, so the key it is stored under is present in the object.
  return v ? Value(*v) : Value();
}

protocol::ToolOutcome client_outcome(sl::ToolOutcome o) {
  // The log's outcomes are the client's, in the same order.
  static_assert(static_cast<int>(sl::ToolOutcome::kUnknown) ==
                static_cast<int>(protocol::ToolOutcome::kUnknown));
  // The cast goes by number, so both enums have to list their values in the same order. The
  // assertion compares the number of kUnknown alone; a swap among the other values would pass it.
  return static_cast<protocol::ToolOutcome>(o);
}

// Assembled key by key rather than through live_data. The outcome is first converted to the
// protocol's enum, so that it is that type's record form which gets written.
Value code_cell_dispatch_data(const sl::CodeCellDispatch& d) {
  Object o;
  o.insert_or_assign("cell_id", Value(d.cell_id));
  o.insert_or_assign("index", Value(d.index));
  o.insert_or_assign("tool_name", Value(d.tool_name));
  o.insert_or_assign("outcome", protocol::record_value(client_outcome(d.outcome)));
  o.insert_or_assign("duration_ms", Value(d.duration_ms));
  o.insert_or_assign("args_truncated", Value(d.args_truncated));
  o.insert_or_assign("result_truncated", Value(d.result_truncated));
  return Value(std::move(o));
}

// The data of a record's event; called only for kinds that have one.
Value event_data(const sl::LogEntry& entry) {
  // Follows the branches of event_type. The visitor captures the whole entry because a first token
  // may need the record's own time.
  return std::visit(
      [&entry](const auto& k) -> Value {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, sl::Message>) {
          return ph::message_event_data(k.message, k.turn, k.step).data;
        } else if constexpr (std::is_same_v<T, sl::TurnStart>) {
          return live_data(ev::TurnStarted{k.turn});
        } else if constexpr (std::is_same_v<T, sl::TurnEnd>) {
          Object o;
          o.insert_or_assign("turn", Value(k.turn));
          o.insert_or_assign("reason", Value(k.reason));
          return Value(std::move(o));
        } else if constexpr (std::is_same_v<T, sl::StepStart>) {
          return live_data(ev::StepStarted{k.turn, k.step});
        } else if constexpr (std::is_same_v<T, sl::StepEnd>) {
          return live_data(ev::StepEnded{k.turn, k.step});
        } else if constexpr (std::is_same_v<T, sl::FirstToken>) {
          // The time stored with the token is preferred; a record without one falls back to the
          // time of the record itself.
          return live_data(
              ev::FirstTokenReceived{k.turn, k.step, k.at_ms.value_or(derive::record_time_ms(entry))});
        } else if constexpr (std::is_same_v<T, sl::LlmRetry>) {
          return live_data(ev::LlmRetryScheduled{k.turn, k.step, k.provider, k.retry_id, k.mode,
                                                 k.retry, k.max_retries, k.delay_ms, k.failure});
        } else if constexpr (std::is_same_v<T, sl::LlmRetryStarted>) {
          return live_data(ev::RetryAttemptStarted{k.turn, k.step, k.retry_id, k.retry});
        } else if constexpr (std::is_same_v<T, sl::ToolCall>) {
          return live_data(ev::ToolCallRequested{k.turn, k.step, {k.call_id, k.name, k.arguments}});
        } else if constexpr (std::is_same_v<T, sl::ToolResult>) {
          return live_data(ev::ToolResultReceived{k.turn, k.step, k.call_id, k.result});
        } else if constexpr (std::is_same_v<T, sl::CompactionStart>) {
          return ph::compaction_started_data(ev::CompactionStarted{k.span_start_seq, k.span_end_seq});
        } else if constexpr (std::is_same_v<T, sl::CompactionSummary>) {
          Value d = ph::compaction_summary_data(k.summary);
          // o refers into d, so the keys added through it are part of the value returned.
          Object& o = d.as_object();
          o.insert_or_assign("provider", value_or_null(k.provider));
          o.insert_or_assign("model", value_or_null(k.model));
          o.insert_or_assign("max_tokens", value_or_null(k.max_tokens));
          o.insert_or_assign("shadowed_token_count", value_or_null(k.shadowed_token_count));
          return d;
        } else if constexpr (std::is_same_v<T, sl::CompactionEnd>) {
          return ph::compaction_ended_data(ev::CompactionEnded{k.freed_tokens, k.error});
        } else if constexpr (std::is_same_v<T, sl::Rewind>) {
          return ph::rewind_data(ev::Rewound{k.at_seq});
        } else if constexpr (std::is_same_v<T, sl::ModelSelection>) {
          return live_data(ev::ModelSelectionChanged{k.selection});
        } else if constexpr (std::is_same_v<T, sl::StepError>) {
          // The live event is built from the code and message alone, so the turn and step the
          // record knows are added to its data afterwards.
          Value d = live_data(ev::StepFailed{k.code, k.message});
          d.as_object().insert_or_assign("turn", Value(k.turn));
          d.as_object().insert_or_assign("step", Value(k.step));
          return d;
        } else if constexpr (std::is_same_v<T, sl::UserQuestion>) {
          return live_data(ev::QuestionAsked{k.question_id, k.questions});
        } else if constexpr (std::is_same_v<T, sl::UserQuestionSettled>) {
          return live_data(ev::QuestionSettled{k.question_id, k.outcome});
        } else if constexpr (std::is_same_v<T, sl::ApprovalRequest>) {
          // The log and the protocol have separate source types, so the fields are carried over
          // one by one. A request without a source keeps an empty optional.
          std::optional<protocol::ApprovalSource> source;
          if (k.source) {
            source = protocol::ApprovalSource{k.source->kind, k.source->cell_id, k.source->job_id,
                                              k.source->label, k.source->index};
          }
          return ph::approval_request_data(
              ev::ApprovalRequested{k.approval_id, k.tool_name, k.arguments, std::move(source), k.kept_place});
        } else if constexpr (std::is_same_v<T, sl::ApprovalRequestSettled>) {
          return live_data(ev::ApprovalSettled{k.approval_id, k.outcome});
        } else if constexpr (std::is_same_v<T, sl::CodeCellDispatch>) {
          return code_cell_dispatch_data(k);
        } else {
          // There is no compile-time check in this visitor: a kind that has a type in event_type
          // but no branch here would compile and give an empty object.
          return Value(Object{});  // kinds without an event never get here
        }
      },
      entry.kind);
}

// The ranges a whole run of records sets: what rewinds killed, what live
// compactions shadow.
struct Spans {
  // Records in these ranges lose their event if dropped_when_dead names their kind.
  derive::SpanIndex dead;
  // Records in these ranges keep their event; messages and tool results among them just get no
  // surface_op.
  derive::SpanIndex shadowed;
};

// Must be given the whole log, not a slice: a rewind or compaction affects records elsewhere in
// the log, and its effect would be missed if its own record were cut off.
Spans spans_of(Entries entries) {
  const std::vector<derive::SeqRange> dead = derive::rewind_dead_ranges(entries);
  const std::vector<derive::SeqRange> shadowed = derive::compaction_spans(entries);
  return Spans{derive::SpanIndex(dead), derive::SpanIndex(shadowed)};
}

// The type of the event a record yields within its log, or none.
std::optional<Type> kept_type(const sl::LogEntry& entry, const Spans& spans) {
  // Both conditions are needed: a model selection inside a rewound range passes, and so does a
  // message outside one.
  if (dropped_when_dead(entry.kind) && spans.dead.contains(entry.seq)) return std::nullopt;
  return event_type(entry.kind);
}

// Expects a type that event_type gave for this entry. The caller also decides shadowed, since one
// record cannot tell whether a compaction covers it.
SessionEvent build_event(const sl::LogEntry& entry, Type type, bool shadowed) {
  SessionEvent out;
  out.type = type;
  out.seq = entry.seq;
  out.time = derive::record_time_ms(entry);
  out.data = event_data(entry);
  if (const auto* s = std::get_if<sl::CompactionSummary>(&entry.kind)) {
    // The summary takes the place of the records from span_start_seq to span_end_seq. This branch
    // comes first and does not look at shadowed, so a summary carries its operation even when it
    // lies in a shadowed range itself.
    out.surface_op = ph::SurfaceOp{ph::SurfaceReplace{s->span_start_seq, s->span_end_seq}};
  } else if (!shadowed && (std::holds_alternative<sl::Message>(entry.kind) ||
                           std::holds_alternative<sl::ToolResult>(entry.kind))) {
    // Visible messages and tool results get the plain form of the operation. Shadowed ones get
    // none, because a summary already stands for them.
    out.surface_op = ph::SurfaceOp{serde::Unit{}};
  }
  if (std::holds_alternative<sl::CodeCellDispatch>(entry.kind)) out.ignorable = true;
  return out;
}

// The events of entries[first...], in order.
std::vector<SessionEvent> build_from(Entries entries, size_t first, const Spans& spans) {
  std::vector<SessionEvent> out;
  for (size_t i = first; i < entries.size(); ++i) {
    const sl::LogEntry& e = entries[i];
    if (std::optional<Type> type = kept_type(e, spans)) {
      out.push_back(build_event(e, *type, spans.shadowed.contains(e.seq)));
    }
  }
  return out;
}

}  // namespace

// Decides what counts towards a page's limit. Turn, step, retry and settings events do not count;
// they come along with the messages around them.
bool is_message_like(SessionEventType type) {
  switch (type) {
    case Type::kUserMessage:
    case Type::kSystemMessage:
    case Type::kAssistantMessage:
    case Type::kAssistantAttempt:
    case Type::kToolCall:
    case Type::kToolResult:
      return true;
    // A type added later is left out of the count until it is listed above.
    default:
      return false;
  }
}

std::vector<SessionEvent> log_entries_to_session_events(Entries entries) {
  // Starting from 0 with no limit gives the full history, oldest first.
  return build_from(entries, 0, spans_of(entries));
}

// Converts one record without its log, so it does not check for rewinds: a record in a dead range
// still yields an event. nullopt means the kind has none.
std::optional<SessionEvent> log_entry_to_session_event_with_shadow(const sl::LogEntry& entry,
                                                                   bool shadowed) {
  std::optional<Type> type = event_type(entry.kind);
  if (!type) return std::nullopt;
  return build_event(entry, *type, shadowed);
}

// Keeps the newest events, from the limit-th message-like one counted from the end. A limit of 0
// keeps the whole list, and so does a list with fewer such events than limit.
EventPage paginate_session_events(std::vector<SessionEvent> events, uint32_t limit) {
  EventPage page;
  if (limit > 0) {
    uint32_t count = 0;
    for (size_t i = events.size(); i-- > 0;) {
      // The order of the tests matters: count grows just for message-like events. For user, turn
      // end, user, assistant and a limit of 2, the count reaches 2 at index 2, so the first two
      // events are erased and has_more is set.
      if (!is_message_like(events[i].type) || ++count < limit) continue;
      if (i > 0) {
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i));
        page.has_more = true;
      }
      break;
    }
  }
  page.events = std::move(events);
  return page;
}

// Gives the same page as converting the whole log and passing it to paginate_session_events, but
// builds no data for records before the page.
EventPage session_event_page(Entries entries, uint32_t limit) {
  const Spans spans = spans_of(entries);
  EventPage page;
  size_t first = 0;
  if (limit > 0) {
    uint32_t count = 0;
    for (size_t i = entries.size(); i-- > 0;) {
      std::optional<Type> type = kept_type(entries[i], spans);
      // Silent and rewound records are passed over before counting, so the limit refers to events
      // and not to log records.
      if (!type || !is_message_like(*type) || ++count < limit) continue;
      // The page starts here; it has more when an older record yields an
      // event of any type.
      for (size_t j = i; j-- > 0;) {
        if (kept_type(entries[j], spans)) {
          page.has_more = true;
          // Set only when an older event exists. Otherwise first stays 0, which gives the same
          // events, because the records before i yield none.
          first = i;
          break;
        }
      }
      break;
    }
  }
  page.events = build_from(entries, first, spans);
  return page;
}

protocol::SessionHeader build_session_header(std::string id, Entries entries,
                                             const HeaderMetadata& metadata,
                                             const base::Clock& clock) {
  protocol::SessionHeader h;
  h.id = std::move(id);
  // The clock is read just for an empty log, so until a first record exists the creation time
  // moves with each call.
  h.created_at =
      entries.empty() ? base::unix_millis(clock.now()) : derive::record_time_ms(entries.front());
  h.cwd = metadata.cwd;
  h.parent_session = metadata.parent_session;
  h.is_seeded = metadata.is_seeded;
  // The log is scanned only if the metadata does not already say the session is seeded; one
  // boundary record anywhere in it is enough.
  if (!h.is_seeded) {
    for (const sl::LogEntry& e : entries) {
      if (std::holds_alternative<sl::SeedBoundary>(e.kind)) {
        h.is_seeded = true;
        break;
      }
    }
  }
  h.origin = metadata.origin;
  h.delegation_depth = metadata.delegation_depth;
  h.agent_preset = metadata.agent_preset;
  h.client_kind = metadata.client_kind;
  return h;
}

}  // namespace brelm::history
