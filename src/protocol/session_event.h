// Session events as clients see them: one numbered record per thing that
// happened in a session, produced from live events and from stored log
// entries, and sent as a JSON value (so every object's members go out in
// ascending key order). Which entries and events become which type, and
// what each type's `data` holds beyond the payload records here, is the
// producers' business.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "protocol/content.h"
#include "protocol/text.h"
#include "serde/describe.h"

namespace brelm::protocol::history {

enum class SessionEventType : uint8_t {
  kTurnStart, kTurnEnd, kStepStart, kStepEnd, kUserMessage, kSystemMessage,
  kAssistantMessage, kAssistantAttempt, kLlmRetry, kLlmRetryStarted, kToolCall, kToolResult,
  kRequestHeader, kRequestContext, kSessionEndSeed, kModelSelection, kSessionRename,
  kLlmModelsUpdated, kSessionDeleted, kQueueChanged, kSessionConfigChanged, kCodeCellDispatch,
  kCodeCellCall, kCodeModeNotice,
};

// How an event changes what a client shows: appended, or replacing the
// events of a span of sequence numbers.
struct SurfaceReplace {
  uint64_t start_seq = 0;
  uint64_t end_seq = 0;
  friend bool operator==(const SurfaceReplace&, const SurfaceReplace&) = default;
};
struct SurfaceOp {
  std::variant<serde::Unit, SurfaceReplace> value;  // append, replace
  friend bool operator==(const SurfaceOp&, const SurfaceOp&) = default;
};

struct SessionEvent {
  SessionEventType type = SessionEventType::kTurnStart;
  uint64_t seq = 0;
  int64_t time = 0;   // milliseconds since the Unix epoch
  json::Value data;   // an object, or null for no payload
  std::optional<bool> ignorable;
  std::optional<SurfaceOp> surface_op;
  std::optional<std::vector<uint64_t>> source_event_seqs;
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

// The event as a JSON object: `data` always an object (empty without a
// payload), optional members only when set. Fails for a payload that is
// neither an object nor null.
base::Result<json::Value, base::Error> write_history_event(const SessionEvent& event);

// `data` as records carrying an event (frames, notifications) read and
// write it: read only as an object; written as the object, or as {} for a
// null payload. Producers never hold anything else; a payload of another
// kind is written as {} too, so that a frame never breaks its form (the
// checked writer is write_history_event).
struct EventDataCodec {
  static constexpr std::string_view expected = JsonObjectCodec::expected;
  template <class S>
  static serde::Status read(S& s, json::Value& out) {
    return JsonObjectCodec::read(s, out);
  }
  template <class W>
  static void write(W& w, const json::Value& v) {
    if (v.is_object()) {
      JsonValueCodec::write(w, v);
    } else {
      w.json(json::Value(json::Object{}));
    }
  }
};

// ---- payload records ----------------------------------------------------------------

struct MessageBody {
  std::vector<content::ContentBlock> content;  // written also when empty
  friend bool operator==(const MessageBody&, const MessageBody&) = default;
};

// A message placed at a turn and step of the session.
struct TurnMessageData {
  uint64_t turn = 0;
  uint64_t step = 0;
  MessageBody message;
  friend bool operator==(const TurnMessageData&, const TurnMessageData&) = default;
};

// A message body naming the model that produced it.
struct ModelMessageBody {
  std::vector<content::ContentBlock> content;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> reasoning_effort;
  friend bool operator==(const ModelMessageBody&, const ModelMessageBody&) = default;
};

// The token counters of a turn's statistics.
struct TurnTokenUsage {
  uint64_t input_tokens_total = 0;
  uint64_t input_tokens_cached = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> reasoning_tokens;
  friend bool operator==(const TurnTokenUsage&, const TurnTokenUsage&) = default;
};

json::Value write_message_turn_step(const TurnMessageData& data);
json::Value write_model_fields(const ModelMessageBody& body);
json::Value write_turn_token_usage(const TurnTokenUsage& usage);

// The compact JSON text of a list of wire content blocks, each block's
// members in declared order (its tag first), appended to `out`: the form
// the queue comparison looks at.
void write_wire_content_blocks(const std::vector<content::ContentBlock>& blocks, std::string& out);

// Whether some text block holds more than white space (Unicode White_Space):
// a queued prompt edited down to nothing else is refused.
bool has_non_blank_text(const std::vector<content::ContentBlock>& blocks);

}  // namespace brelm::protocol::history

namespace brelm::serde {

template <>
struct Describe<protocol::history::SessionEventType> {
  static constexpr EnumOpts enumeration{.name = "SessionEventType"};
  static constexpr std::array variants = {
      Variant{"turn-start"},         Variant{"turn-end"},
      Variant{"step-start"},         Variant{"step-end"},
      Variant{"user-message"},       Variant{"system-message"},
      Variant{"assistant-message"},  Variant{"assistant-attempt"},
      Variant{"llm-retry"},          Variant{"llm-retry-started"},
      Variant{"tool-call"},          Variant{"tool-result"},
      Variant{"request-header"},     Variant{"request-context"},
      Variant{"session-end-seed"},   Variant{"model-selection"},
      Variant{"session-rename"},     Variant{"llm-models-updated"},
      Variant{"session-deleted"},    Variant{"queue-changed"},
      Variant{"session-config-changed"}, Variant{"code-cell-dispatch"},
      Variant{"code-cell-call"},     Variant{"code-mode-notice"},
  };
};

template <>
struct Describe<protocol::history::SurfaceReplace> {
  using T = protocol::history::SurfaceReplace;
  static constexpr RecordOpts record{.name = "SurfaceOp::Replace",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{field("start_seq", &T::start_seq), field("end_seq", &T::end_seq)};
};
template <>
struct Describe<protocol::history::SurfaceOp> {
  static constexpr UnionOpts union_{.name = "SurfaceOp", .style = Tagging::kInternal, .tag = "op"};
  static constexpr auto value = &protocol::history::SurfaceOp::value;
  static constexpr std::array variants = {Variant{"append"}, Variant{"replace"}};
};

// Members in the order of the record, which the declared-order text keeps;
// as a value (every frame) they go out sorted.
template <>
struct Describe<protocol::history::SessionEvent> {
  using T = protocol::history::SessionEvent;
  static constexpr RecordOpts record{.name = "SessionEvent"};
  static constexpr auto fields = serde::Fields{
      field("type", &T::type),
      field("seq", &T::seq),
      field("time", &T::time),
      field<protocol::history::EventDataCodec>("data", &T::data),
      field("ignorable", &T::ignorable),
      field("surface_op", &T::surface_op),
      field("source_event_seqs", &T::source_event_seqs),
  };
};

template <>
struct Describe<protocol::history::MessageBody> {
  static constexpr RecordOpts record{.name = "MessageBody"};
  static constexpr auto fields =
      serde::Fields{field("content", &protocol::history::MessageBody::content)};
};
template <>
struct Describe<protocol::history::TurnMessageData> {
  using T = protocol::history::TurnMessageData;
  static constexpr RecordOpts record{.name = "TurnMessageData"};
  static constexpr auto fields = serde::Fields{
      field("turn", &T::turn), field("step", &T::step), field("message", &T::message)};
};
template <>
struct Describe<protocol::history::ModelMessageBody> {
  using T = protocol::history::ModelMessageBody;
  static constexpr RecordOpts record{.name = "ModelMessageBody"};
  static constexpr auto fields = serde::Fields{
      field("content", &T::content),
      field("model", &T::model),
      field("provider", &T::provider),
      field("reasoning_effort", &T::reasoning_effort),
  };
};
template <>
struct Describe<protocol::history::TurnTokenUsage> {
  using T = protocol::history::TurnTokenUsage;
  static constexpr RecordOpts record{.name = "TurnTokenUsage"};
  static constexpr auto fields = serde::Fields{
      field("input_tokens_total", &T::input_tokens_total),
      field("input_tokens_cached", &T::input_tokens_cached),
      field("output_tokens", &T::output_tokens),
      field("reasoning_tokens", &T::reasoning_tokens),
  };
};

}  // namespace brelm::serde
