// The frames of the multiplexer's streams (`/api/mux`), as records that the
// server writes and a client (the terminal UI) reads without the server:
//
//   SessionFollowFrame  "session/follow" and "$events": a snapshot of a
//                       session (header, a history page, projections, the
//                       assistant output streamed so far), its live
//                       events, assistant-stream frames, projection
//                       updates and errors;
//   ControlFrame        "session/state": display queues, background jobs
//                       and projection values of every live session.
//
// Every frame is an object tagged by "type", and so is every union nested
// in it ("type" of an assistant-stream frame and its chunk, "kind" of an
// outcome). A frame goes out as a JSON value, `record_value(frame)`
// (records.h, instantiated in records_frames.cc), so the members of every
// object, at every depth, come in ascending byte order of their keys;
// `mux_frame_text` adds the stream id and writes the text. Optional members
// are left out when absent, never written as null. Reading (parse_record,
// parse_record_text) skips keys a record does not declare, `stream_id`
// among them.
//
// The session header is also the header of a history page (session/page);
// `SessionEventRecord` is also the params of the SDK's "session.event"
// notification, with `session_id` set.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/value.h"
#include "protocol/content.h"
#include "protocol/message.h"
#include "protocol/session.h"
#include "protocol/session_event.h"
#include "protocol/web_api.h"
#include "serde/describe.h"

namespace brelm::protocol {

// ---- shared by snapshots and history pages ------------------------------------

// Who a session is, as a client shows it. `version` is the form's version.
struct SessionHeader {
  uint32_t version = 3;
  std::string id;
  int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> cwd;
  std::optional<std::string> parent_session;
  bool is_seeded = false;
  std::optional<SessionOrigin> origin;
  std::optional<uint32_t> delegation_depth;
  std::optional<std::string> agent_preset;
  std::optional<std::string> client_kind;
  std::optional<std::string> title;
  friend bool operator==(const SessionHeader&, const SessionHeader&) = default;
};

// One session event, with the session it belongs to where a stream carries
// several sessions (the "$events" stream, SDK notifications).
struct SessionEventRecord {
  history::SessionEvent event;
  std::optional<std::string> session_id;
  friend bool operator==(const SessionEventRecord&, const SessionEventRecord&) = default;
};

// ---- the assistant stream ------------------------------------------------------

// The model answer of the step that streams now.
struct ActiveAttempt {
  uint64_t turn = 0;
  uint64_t step = 0;
  uint64_t started_after_seq = 0;  // the last log record before the attempt
  std::string text;                // streamed so far
  std::string reasoning;           // streamed so far
  friend bool operator==(const ActiveAttempt&, const ActiveAttempt&) = default;
};

// The assistant output a client that joins mid-answer starts from; an
// empty object while no attempt is in flight.
struct AssistantStreamState {
  std::optional<std::string> attempt_id;
  std::optional<uint32_t> revision;
  std::optional<ActiveAttempt> active_attempt;
  friend bool operator==(const AssistantStreamState&, const AssistantStreamState&) = default;
};

// One streamed item of an attempt; `index` names the answer's content
// block it belongs to. The follow stream sends only text and reasoning
// deltas; the other kinds belong to the same form.
struct ChunkBlockStart {
  uint32_t index = 0;
  std::string block_type;  // the block's kind as the model stream reports it
  friend bool operator==(const ChunkBlockStart&, const ChunkBlockStart&) = default;
};
struct ChunkTextDelta {
  uint32_t index = 0;
  std::string text;
  friend bool operator==(const ChunkTextDelta&, const ChunkTextDelta&) = default;
};
struct ChunkReasoningDelta {
  uint32_t index = 0;
  std::string text;
  friend bool operator==(const ChunkReasoningDelta&, const ChunkReasoningDelta&) = default;
};
struct ChunkToolCallDelta {
  uint32_t index = 0;
  std::string id;
  std::optional<std::string> name;
  std::string arguments_delta;  // written also when empty
  friend bool operator==(const ChunkToolCallDelta&, const ChunkToolCallDelta&) = default;
};
struct ChunkBlockEnd {
  uint32_t index = 0;
  content::ContentBlock block;  // the finished block
  friend bool operator==(const ChunkBlockEnd&, const ChunkBlockEnd&) = default;
};
struct ChunkUsage {
  TokenUsage usage;
  friend bool operator==(const ChunkUsage&, const ChunkUsage&) = default;
};
enum class FinishReason : uint8_t { kStop, kLength, kToolCalls, kContentFilter, kError };
struct ChunkFinish {
  FinishReason reason = FinishReason::kStop;
  friend bool operator==(const ChunkFinish&, const ChunkFinish&) = default;
};
// Tagged by "type": "block-start" (its kind under the camel-case key
// "blockType"), "text-delta", "reasoning-delta", "tool-call-delta",
// "block-end", "usage", "finish".
struct AssistantStreamChunk {
  std::variant<ChunkBlockStart, ChunkTextDelta, ChunkReasoningDelta, ChunkToolCallDelta,
               ChunkBlockEnd, ChunkUsage, ChunkFinish>
      value;
  friend bool operator==(const AssistantStreamChunk&, const AssistantStreamChunk&) = default;
};

// How an attempt ended; tagged by "kind": "committed" (its stored message's
// event `seq`), "interrupted", "error" (`message`), "cancelled".
struct OutcomeCommitted {
  uint64_t seq = 0;
  friend bool operator==(const OutcomeCommitted&, const OutcomeCommitted&) = default;
};
struct OutcomeError {
  std::string message;
  friend bool operator==(const OutcomeError&, const OutcomeError&) = default;
};
struct AssistantStreamOutcome {
  std::variant<OutcomeCommitted, serde::Unit, OutcomeError, serde::Unit> value;
  friend bool operator==(const AssistantStreamOutcome&, const AssistantStreamOutcome&) = default;
};

// One attempt's frames, tagged by "type": "start", then "chunk" per item,
// then "end".
struct AttemptStart {
  std::string attempt_id;
  uint32_t revision = 0;
  uint64_t started_after_seq = 0;
  uint64_t turn = 0;
  uint64_t step = 0;
  friend bool operator==(const AttemptStart&, const AttemptStart&) = default;
};
struct AttemptChunk {
  std::string attempt_id;
  uint32_t revision = 0;
  uint32_t index = 0;  // equal to the chunk's own `index`
  int64_t time = 0;    // milliseconds since the Unix epoch
  AssistantStreamChunk chunk;
  friend bool operator==(const AttemptChunk&, const AttemptChunk&) = default;
};
struct AttemptEnd {
  std::string attempt_id;
  uint32_t revision = 0;
  uint32_t index = 0;
  AssistantStreamOutcome outcome;
  friend bool operator==(const AttemptEnd&, const AttemptEnd&) = default;
};
struct AssistantStreamFrame {
  std::variant<AttemptStart, AttemptChunk, AttemptEnd> value;
  friend bool operator==(const AssistantStreamFrame&, const AssistantStreamFrame&) = default;
};

// ---- follow frames -------------------------------------------------------------

// A session as it stands: the header, the newest page of its history
// (oldest first), whether older events exist, its projections, the
// assistant output streamed so far (only for a client that asked for the
// assistant stream) and whether a turn runs. `cursor` is the largest `seq`
// among `records`, 0 for none.
struct FollowSnapshot {
  SessionHeader header;
  uint64_t cursor = 0;
  std::vector<SessionEventRecord> records;
  bool has_more = false;
  SessionProjectionBaseline projections;
  std::optional<AssistantStreamState> assistant_stream;
  bool running = false;
  friend bool operator==(const FollowSnapshot&, const FollowSnapshot&) = default;
};
struct FollowAssistantStream {
  AssistantStreamFrame frame;
  friend bool operator==(const FollowAssistantStream&, const FollowAssistantStream&) = default;
};
// Projections after a change; `cursor` is the `seq` of the last event
// frame sent.
struct FollowProjections {
  SessionProjectionBaseline projections;
  friend bool operator==(const FollowProjections&, const FollowProjections&) = default;
};
struct FollowError {
  std::string code;  // "session/not-found", ...
  std::string message;
  friend bool operator==(const FollowError&, const FollowError&) = default;
};
// Tagged by "type": "snapshot", "event" (a `SessionEventRecord`'s members
// beside the tag), "assistant-stream", "projections", "error".
struct SessionFollowFrame {
  std::variant<FollowSnapshot, SessionEventRecord, FollowAssistantStream, FollowProjections,
               FollowError>
      value;
  friend bool operator==(const SessionFollowFrame&, const SessionFollowFrame&) = default;
};

// ---- control frames ------------------------------------------------------------

// Every live session's state, keyed by session id; a session with an empty
// queue, no jobs or no projections is absent from that map.
struct ControlBaseline {
  std::map<std::string, std::vector<SessionQueuedItem>> queues;
  std::map<std::string, std::vector<SessionJob>> jobs;
  std::map<std::string, SessionProjectionBaseline> projections;
  // The sessions whose call waits for the user: "approval" or "answer"
  // (written when not empty; a later "awaiting" projection tells each
  // change, its value null once nothing waits).
  std::map<std::string, std::string> awaiting;
  friend bool operator==(const ControlBaseline&, const ControlBaseline&) = default;
};
struct ControlBaselineFrame {
  ControlBaseline value;
  friend bool operator==(const ControlBaselineFrame&, const ControlBaselineFrame&) = default;
};
struct ControlQueue {
  std::string session_id;
  std::vector<SessionQueuedItem> items;  // written also when empty
  friend bool operator==(const ControlQueue&, const ControlQueue&) = default;
};
struct ControlJobs {
  std::string session_id;
  std::vector<SessionJob> jobs;  // written also when empty
  friend bool operator==(const ControlJobs&, const ControlJobs&) = default;
};
// One projection's new value; `seq` is the log record it comes from (a
// title's: the log's last rename).
struct ControlProjection {
  std::string session_id;
  std::string key;
  json::Value value;
  uint64_t seq = 0;
  friend bool operator==(const ControlProjection&, const ControlProjection&) = default;
};
// Tagged by "type": "baseline", "queue", "jobs", "projection".
struct ControlFrame {
  std::variant<ControlBaselineFrame, ControlQueue, ControlJobs, ControlProjection> value;
  friend bool operator==(const ControlFrame&, const ControlFrame&) = default;
};

// ---- helpers -------------------------------------------------------------------

// The text of one multiplexer frame: `frame` (a frame's record_value) with
// `stream_id` set at its top level when one is given and the frame is an
// object (a member of that name is replaced), written compactly with every
// object's keys in ascending byte order. Never fails.
std::string mux_frame_text(json::Value frame, std::optional<uint64_t> stream_id);

// A session's display queue in wire form: the items in order, each with
// `session_id` set and `is_steer` false (a steer's marker is the queue's
// business, not the client's).
std::vector<SessionQueuedItem> queue_items_to_wire(std::string_view session_id,
                                                   std::vector<SessionQueuedItem> items);

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::SessionHeader> {
  using T = protocol::SessionHeader;
  static constexpr RecordOpts record{.name = "SessionHeader"};
  static constexpr auto fields = serde::Fields{
      field("version", &T::version),
      protocol::text_field("id", &T::id),
      field("created_at", &T::created_at),
      protocol::text_field("cwd", &T::cwd),
      protocol::text_field("parent_session", &T::parent_session),
      field("is_seeded", &T::is_seeded),
      field("origin", &T::origin),
      field("delegation_depth", &T::delegation_depth),
      protocol::text_field("agent_preset", &T::agent_preset),
      protocol::text_field("client_kind", &T::client_kind),
      protocol::text_field("title", &T::title),
  };
};

template <>
struct Describe<protocol::SessionEventRecord> {
  using T = protocol::SessionEventRecord;
  static constexpr RecordOpts record{.name = "SessionEventRecord"};
  static constexpr auto fields = serde::Fields{
      field("event", &T::event), protocol::text_field("session_id", &T::session_id)};
};

template <>
struct Describe<protocol::ActiveAttempt> {
  using T = protocol::ActiveAttempt;
  static constexpr RecordOpts record{.name = "ActiveAttempt"};
  static constexpr auto fields = serde::Fields{
      field("turn", &T::turn),
      field("step", &T::step),
      field("started_after_seq", &T::started_after_seq),
      protocol::text_field("text", &T::text),
      protocol::text_field("reasoning", &T::reasoning),
  };
};
template <>
struct Describe<protocol::AssistantStreamState> {
  using T = protocol::AssistantStreamState;
  static constexpr RecordOpts record{.name = "AssistantStreamState"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("attempt_id", &T::attempt_id),
      field("revision", &T::revision),
      field("active_attempt", &T::active_attempt),
  };
};

template <>
struct Describe<protocol::ChunkBlockStart> {
  using T = protocol::ChunkBlockStart;
  static constexpr RecordOpts record{.name = "AssistantStreamChunk::BlockStart",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      field("index", &T::index), protocol::text_field("blockType", &T::block_type)};
};
template <>
struct Describe<protocol::ChunkTextDelta> {
  using T = protocol::ChunkTextDelta;
  static constexpr RecordOpts record{.name = "AssistantStreamChunk::TextDelta",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{field("index", &T::index), protocol::text_field("text", &T::text)};
};
template <>
struct Describe<protocol::ChunkReasoningDelta> {
  using T = protocol::ChunkReasoningDelta;
  static constexpr RecordOpts record{.name = "AssistantStreamChunk::ReasoningDelta",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{field("index", &T::index), protocol::text_field("text", &T::text)};
};
template <>
struct Describe<protocol::ChunkToolCallDelta> {
  using T = protocol::ChunkToolCallDelta;
  static constexpr RecordOpts record{.name = "AssistantStreamChunk::ToolCallDelta",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      field("index", &T::index),
      protocol::text_field("id", &T::id),
      protocol::text_field("name", &T::name),
      protocol::text_field("arguments_delta", &T::arguments_delta),
  };
};
template <>
struct Describe<protocol::ChunkBlockEnd> {
  using T = protocol::ChunkBlockEnd;
  static constexpr RecordOpts record{.name = "AssistantStreamChunk::BlockEnd",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{field("index", &T::index), field("block", &T::block)};
};
template <>
struct Describe<protocol::ChunkUsage> {
  static constexpr RecordOpts record{.name = "AssistantStreamChunk::Usage",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{field("usage", &protocol::ChunkUsage::usage)};
};
template <>
struct Describe<protocol::FinishReason> {
  static constexpr EnumOpts enumeration{.name = "FinishReason"};
  static constexpr std::array variants = {Variant{"stop"}, Variant{"length"},
                                          Variant{"tool-calls"}, Variant{"content-filter"},
                                          Variant{"error"}};
};
template <>
struct Describe<protocol::ChunkFinish> {
  static constexpr RecordOpts record{.name = "AssistantStreamChunk::Finish",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{field("reason", &protocol::ChunkFinish::reason)};
};
template <>
struct Describe<protocol::AssistantStreamChunk> {
  static constexpr UnionOpts union_{
      .name = "AssistantStreamChunk", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &protocol::AssistantStreamChunk::value;
  static constexpr std::array variants = {
      Variant{"block-start"}, Variant{"text-delta"}, Variant{"reasoning-delta"},
      Variant{"tool-call-delta"}, Variant{"block-end"}, Variant{"usage"}, Variant{"finish"}};
};

template <>
struct Describe<protocol::OutcomeCommitted> {
  static constexpr RecordOpts record{.name = "AssistantStreamOutcome::Committed",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{field("seq", &protocol::OutcomeCommitted::seq)};
};
template <>
struct Describe<protocol::OutcomeError> {
  static constexpr RecordOpts record{.name = "AssistantStreamOutcome::Error",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("message", &protocol::OutcomeError::message)};
};
template <>
struct Describe<protocol::AssistantStreamOutcome> {
  static constexpr UnionOpts union_{
      .name = "AssistantStreamOutcome", .style = Tagging::kInternal, .tag = "kind"};
  static constexpr auto value = &protocol::AssistantStreamOutcome::value;
  static constexpr std::array variants = {Variant{"committed"}, Variant{"interrupted"},
                                          Variant{"error"}, Variant{"cancelled"}};
};

template <>
struct Describe<protocol::AttemptStart> {
  using T = protocol::AttemptStart;
  static constexpr RecordOpts record{.name = "AssistantStreamFrame::Start",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("attempt_id", &T::attempt_id),
      field("revision", &T::revision),
      field("started_after_seq", &T::started_after_seq),
      field("turn", &T::turn),
      field("step", &T::step),
  };
};
template <>
struct Describe<protocol::AttemptChunk> {
  using T = protocol::AttemptChunk;
  static constexpr RecordOpts record{.name = "AssistantStreamFrame::Chunk",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("attempt_id", &T::attempt_id),
      field("revision", &T::revision),
      field("index", &T::index),
      field("time", &T::time),
      field("chunk", &T::chunk),
  };
};
template <>
struct Describe<protocol::AttemptEnd> {
  using T = protocol::AttemptEnd;
  static constexpr RecordOpts record{.name = "AssistantStreamFrame::End",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("attempt_id", &T::attempt_id),
      field("revision", &T::revision),
      field("index", &T::index),
      field("outcome", &T::outcome),
  };
};
template <>
struct Describe<protocol::AssistantStreamFrame> {
  static constexpr UnionOpts union_{
      .name = "AssistantStreamFrame", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &protocol::AssistantStreamFrame::value;
  static constexpr std::array variants = {Variant{"start"}, Variant{"chunk"}, Variant{"end"}};
};

template <>
struct Describe<protocol::FollowSnapshot> {
  using T = protocol::FollowSnapshot;
  static constexpr RecordOpts record{.name = "SessionFollowFrame::Snapshot",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      field("header", &T::header),
      field("cursor", &T::cursor),
      field("records", &T::records),
      field("has_more", &T::has_more),
      field("projections", &T::projections),
      field("assistant_stream", &T::assistant_stream),
      field("running", &T::running),
  };
};
template <>
struct Describe<protocol::FollowAssistantStream> {
  static constexpr RecordOpts record{.name = "SessionFollowFrame::AssistantStream",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{field("frame", &protocol::FollowAssistantStream::frame)};
};
template <>
struct Describe<protocol::FollowProjections> {
  static constexpr RecordOpts record{.name = "SessionFollowFrame::Projections",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{field("projections", &protocol::FollowProjections::projections)};
};
template <>
struct Describe<protocol::FollowError> {
  using T = protocol::FollowError;
  static constexpr RecordOpts record{.name = "SessionFollowFrame::Error",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{protocol::text_field("code", &T::code),
                                               protocol::text_field("message", &T::message)};
};
template <>
struct Describe<protocol::SessionFollowFrame> {
  static constexpr UnionOpts union_{
      .name = "SessionFollowFrame", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &protocol::SessionFollowFrame::value;
  static constexpr std::array variants = {Variant{"snapshot"}, Variant{"event"},
                                          Variant{"assistant-stream"}, Variant{"projections"},
                                          Variant{"error"}};
};

template <>
struct Describe<protocol::ControlBaseline> {
  using T = protocol::ControlBaseline;
  static constexpr RecordOpts record{.name = "ControlBaseline"};
  static constexpr auto fields = serde::Fields{
      field("queues", &T::queues), field("jobs", &T::jobs), field("projections", &T::projections),
      field("awaiting", &T::awaiting).defaulted().write_if_non_empty()};
};
template <>
struct Describe<protocol::ControlBaselineFrame> {
  static constexpr RecordOpts record{.name = "ControlFrame::Baseline",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields =
      serde::Fields{field("value", &protocol::ControlBaselineFrame::value)};
};
template <>
struct Describe<protocol::ControlQueue> {
  using T = protocol::ControlQueue;
  static constexpr RecordOpts record{.name = "ControlFrame::Queue",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{protocol::text_field("session_id", &T::session_id),
                                               field("items", &T::items)};
};
template <>
struct Describe<protocol::ControlJobs> {
  using T = protocol::ControlJobs;
  static constexpr RecordOpts record{.name = "ControlFrame::Jobs",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{protocol::text_field("session_id", &T::session_id),
                                               field("jobs", &T::jobs)};
};
template <>
struct Describe<protocol::ControlProjection> {
  using T = protocol::ControlProjection;
  static constexpr RecordOpts record{.name = "ControlFrame::Projection",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      protocol::text_field("key", &T::key),
      field<protocol::JsonValueCodec>("value", &T::value),
      field("seq", &T::seq),
  };
};
template <>
struct Describe<protocol::ControlFrame> {
  static constexpr UnionOpts union_{
      .name = "ControlFrame", .style = Tagging::kInternal, .tag = "type"};
  static constexpr auto value = &protocol::ControlFrame::value;
  static constexpr std::array variants = {Variant{"baseline"}, Variant{"queue"}, Variant{"jobs"},
                                          Variant{"projection"}};
};

}  // namespace brelm::serde
