// Request records of the session and subagent methods of the web API, read
// from the `args` JSON value of a call, and of the multiplexer's follow
// stream. Keys in any order, unknown keys ignored; a missing required field
// is "missing field `name`"; also read from an array of the members in
// declared order. Paging and search requests are sdk.h's (the SDK mode
// shares them). Readers and writers: records.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/value.h"
#include "protocol/prompt.h"
#include "protocol/settings.h"
#include "protocol/text.h"
#include "protocol/web_api.h"
#include "serde/describe.h"

namespace brelm::protocol {

// Pairs plain request structs with serde::Describe specializations that list their members as a
// key and a member pointer; generic serde code reads and writes the structs from those lists. An
// optional member may be left out and then stays empty, and writing omits it again. A plain member
// is required, since no list here marks one as defaulted. The order of a list is the order in
// which keys are written and the order in which the array form is read, so moving an entry changes
// both. A new member has to be added to the struct and to its list.
struct SessionCreateRequest {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> agent_preset;
  std::optional<std::string> client_kind;
  std::optional<SandboxMode> sandbox_mode;
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<bool> plan_mode;
  friend bool operator==(const SessionCreateRequest&, const SessionCreateRequest&) = default;
};

struct SessionForkRequest {
  std::string session_id;
  // Absent is kept apart from 0, so the handler can tell a fork with no position from one at
  // sequence 0. SessionRewindRequest, by contrast, requires its position.
  std::optional<uint64_t> at_seq;
  friend bool operator==(const SessionForkRequest&, const SessionForkRequest&) = default;
};

struct SessionListRequest {
  // A null cursor reads the same as an absent one, and neither is written back: `{"cursor":null}`
  // becomes `{}`.
  std::optional<std::string> cursor;
  friend bool operator==(const SessionListRequest&, const SessionListRequest&) = default;
};

struct SessionPromptRequest {
  std::string session_id;
  // Must be a JSON array; an object is refused with "invalid type: map". An empty array passes the
  // reader, so a handler can receive a prompt with no parts.
  std::vector<PromptContentPart> content;
  // The initializer serves code that builds the record directly. It is no fallback for reading,
  // because the field list does not mark `mode` as defaulted.
  PromptDelivery mode = PromptDelivery::kQueue;
  std::string request_id;
  std::optional<std::string> skill;
  std::optional<std::string> client_time_zone;
  friend bool operator==(const SessionPromptRequest&, const SessionPromptRequest&) = default;
};

// The requests that name one session and nothing else.
template <class Tag>
struct SessionOnlyRequest {
  // The one member shared by the requests below. Tag holds no data; it makes each alias a distinct
  // C++ type, so a cancel request cannot be passed or compared where a delete request is expected.
  std::string session_id;
  friend bool operator==(const SessionOnlyRequest&, const SessionOnlyRequest&) = default;
};
// `kName` is the record name that the shared Describe specialization picks up. It has to be a
// constant expression because it initializes a constexpr RecordOpts.
struct CancelTag { static constexpr std::string_view kName = "SessionCancelRequest"; };
struct DeleteTag { static constexpr std::string_view kName = "SessionDeleteRequest"; };
struct CompactTag { static constexpr std::string_view kName = "SessionCompactRequest"; };
struct RefreshTitleTag { static constexpr std::string_view kName = "SessionRefreshTitleRequest"; };
struct TraceTag { static constexpr std::string_view kName = "BehaviorTraceRequest"; };
struct CancelParamsTag { static constexpr std::string_view kName = "CancelParams"; };
using SessionCancelRequest = SessionOnlyRequest<CancelTag>;
using SessionDeleteRequest = SessionOnlyRequest<DeleteTag>;
using SessionCompactRequest = SessionOnlyRequest<CompactTag>;
using SessionRefreshTitleRequest = SessionOnlyRequest<RefreshTitleTag>;
using BehaviorTraceRequest = SessionOnlyRequest<TraceTag>;
// The SDK's session/cancel.
using CancelParams = SessionOnlyRequest<CancelParamsTag>;

// Both members are required by the reader; leaving out the title gives "missing field `title`".
struct SessionRenameRequest {
  std::string session_id;
  std::string title;
  friend bool operator==(const SessionRenameRequest&, const SessionRenameRequest&) = default;
};

struct SessionRewindRequest {
  std::string session_id;
  // Unsigned, so reading -1 fails with an invalid value error instead of wrapping to a huge
  // sequence number. The 0 applies to records built in code; a call without the key is refused.
  uint64_t at_seq = 0;
  friend bool operator==(const SessionRewindRequest&, const SessionRewindRequest&) = default;
};

struct SessionSelectModelRequest {
  std::string session_id;
  std::string provider;
  std::string model;
  std::optional<std::string> reasoning_effort;
  // Three states reach the handler: true, false and not given. An explicit false is written back
  // as false, not dropped.
  std::optional<bool> persist_default;
  friend bool operator==(const SessionSelectModelRequest&,
                         const SessionSelectModelRequest&) = default;
};

struct SessionUpdateQueueRequest {
  std::string session_id;
  std::string item_id;
  // A structured value, not a bare word: steering is written as `{"kind":"steer"}`. It is
  // required, since an update without an action has nothing to apply.
  QueueAction action;
  friend bool operator==(const SessionUpdateQueueRequest&,
                         const SessionUpdateQueueRequest&) = default;
};

// A partial update: each setting is optional, so the handler can tell which ones the caller named.
// `{"session_id":"s","tool_mode":"code_only"}` fills the tool mode and leaves the other four
// empty.
struct SessionUpdateConfigRequest {
  std::string session_id;
  std::optional<bool> plan_mode;
  std::optional<SandboxMode> sandbox_mode;
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<std::string> agent_preset;
  std::optional<ToolMode> tool_mode;
  friend bool operator==(const SessionUpdateConfigRequest&,
                         const SessionUpdateConfigRequest&) = default;
};

struct ApproveArgs {
  std::string approval_id;
  // Read as an untagged choice, where the shape of the value picks the form. `{"deny":"no"}`
  // matches one, while the number 7 matches none and fails with an error naming ApproveDecision.
  ApproveDecision decision;
  friend bool operator==(const ApproveArgs&, const ApproveArgs&) = default;
};

// `answer` is any JSON value, null included, passed on unchanged.
struct AnswerQuestionArgs {
  std::string question_id;
  // Null is an answer, but a missing key is an error. Making this member optional would blur the
  // two.
  json::Value answer;
  friend bool operator==(const AnswerQuestionArgs&, const AnswerQuestionArgs&) = default;
};

struct CancelQuestionArgs {
  std::string question_id;
  friend bool operator==(const CancelQuestionArgs&, const CancelQuestionArgs&) = default;
};

struct SessionAttachmentRequest {
  std::string session_id;
  std::string attachment_id;
  friend bool operator==(const SessionAttachmentRequest&,
                         const SessionAttachmentRequest&) = default;
};

// `action` is the handler's to interpret (open, reveal, ...).
struct SessionOpenWorkspacePathRequest {
  std::string path;
  // Held as free text, so the reader accepts a spelling it has never seen and does not report an
  // unknown variant as it does for enumerations.
  std::optional<std::string> action;
  friend bool operator==(const SessionOpenWorkspacePathRequest&,
                         const SessionOpenWorkspacePathRequest&) = default;
};

// A prompt for a subagent's child session, from its parent. `mode` is the
// caller's subagent mode, checked by the method; `delivery` says whether it
// is queued or steered into the running turn.
struct SubagentPromptRequest {
  std::string parent_session_id;
  std::string child_session_id;
  // A plain string, so a misspelled mode still reads successfully here. In SessionPromptRequest
  // the key `mode` means the delivery instead, so the two records are not interchangeable.
  std::string mode;
  // As in SessionPromptRequest, the initial value does not make the key optional when reading.
  PromptDelivery delivery = PromptDelivery::kQueue;
  std::vector<PromptContentPart> content;
  std::string request_id;
  std::optional<std::string> client_time_zone;
  friend bool operator==(const SubagentPromptRequest&, const SubagentPromptRequest&) = default;
};

struct SubagentInterruptRequest {
  std::string parent_session_id;
  std::string child_session_id;
  std::string mode;
  friend bool operator==(const SubagentInterruptRequest&,
                         const SubagentInterruptRequest&) = default;
};

// The arguments of a `session/follow` stream: the session, the size of the
// first history page (the stream's default when absent, 0 for the whole
// history) and whether the assistant's output is streamed too.
struct SessionFollowRequest {
  SessionAddress address;
  // Empty and 0 mean different things, so the optional must not be collapsed with a fallback of 0:
  // that would turn a request for the default page into one for the whole history.
  std::optional<uint32_t> max_messages;
  std::optional<bool> assistant_stream;
  friend bool operator==(const SessionFollowRequest&, const SessionFollowRequest&) = default;
};

}  // namespace brelm::protocol

namespace brelm::serde {

// With no required member, `{}` is a valid create request and is written back as `{}`.
template <>
struct Describe<protocol::SessionCreateRequest> {
  using T = protocol::SessionCreateRequest;
  static constexpr RecordOpts record{.name = "SessionCreateRequest"};
  // String members go through text_field and the others through plain field; both take the JSON
  // key and the member it fills. The enumerations are matched by spelling, so
  // `"sandbox_mode":"none"` fails and the error lists the accepted words.
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      protocol::text_field("cwd", &T::cwd),
      protocol::text_field("agent_preset", &T::agent_preset),
      protocol::text_field("client_kind", &T::client_kind),
      field("sandbox_mode", &T::sandbox_mode),
      field("approval_policy", &T::approval_policy),
      field("plan_mode", &T::plan_mode),
  };
};

template <>
struct Describe<protocol::SessionForkRequest> {
  using T = protocol::SessionForkRequest;
  static constexpr RecordOpts record{.name = "SessionForkRequest"};
  // In the array form `["s",4]` gives session `s` and sequence 4, following this order.
  static constexpr auto fields = serde::Fields{protocol::text_field("session_id", &T::session_id),
                                            field("at_seq", &T::at_seq)};
};

template <>
struct Describe<protocol::SessionListRequest> {
  static constexpr RecordOpts record{.name = "SessionListRequest"};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("cursor", &protocol::SessionListRequest::cursor)};
};

template <>
struct Describe<protocol::SessionPromptRequest> {
  using T = protocol::SessionPromptRequest;
  static constexpr RecordOpts record{.name = "SessionPromptRequest"};
  // Content comes before mode here, whereas SubagentPromptRequest lists its delivery ahead of its
  // content. Positional callers cannot reuse one layout for the other.
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      field("content", &T::content),
      field("mode", &T::mode),
      protocol::text_field("request_id", &T::request_id),
      protocol::text_field("skill", &T::skill),
      protocol::text_field("client_time_zone", &T::client_time_zone),
  };
};

// One partial specialization describes the whole family. Another request that names just a session
// needs a tag with a `kName` and an alias, and no Describe of its own.
template <class Tag>
struct Describe<protocol::SessionOnlyRequest<Tag>> {
  static constexpr RecordOpts record{.name = Tag::kName};
  // One entry means the array form holds a single element: `["s","t"]` is refused with "invalid
  // length 2".
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &protocol::SessionOnlyRequest<Tag>::session_id)};
};

template <>
struct Describe<protocol::SessionRenameRequest> {
  using T = protocol::SessionRenameRequest;
  static constexpr RecordOpts record{.name = "SessionRenameRequest"};
  static constexpr auto fields = serde::Fields{protocol::text_field("session_id", &T::session_id),
                                            protocol::text_field("title", &T::title)};
};

template <>
struct Describe<protocol::SessionRewindRequest> {
  using T = protocol::SessionRewindRequest;
  static constexpr RecordOpts record{.name = "SessionRewindRequest"};
  // The same keys and order as the fork request, but the position is a plain integer here and
  // therefore required.
  static constexpr auto fields = serde::Fields{protocol::text_field("session_id", &T::session_id),
                                            field("at_seq", &T::at_seq)};
};

template <>
struct Describe<protocol::SessionSelectModelRequest> {
  using T = protocol::SessionSelectModelRequest;
  static constexpr RecordOpts record{.name = "SessionSelectModelRequest"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      protocol::text_field("provider", &T::provider),
      protocol::text_field("model", &T::model),
      protocol::text_field("reasoning_effort", &T::reasoning_effort),
      field("persist_default", &T::persist_default),
  };
};

template <>
struct Describe<protocol::SessionUpdateQueueRequest> {
  using T = protocol::SessionUpdateQueueRequest;
  static constexpr RecordOpts record{.name = "SessionUpdateQueueRequest"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      protocol::text_field("item_id", &T::item_id),
      field("action", &T::action),
  };
};

template <>
struct Describe<protocol::SessionUpdateConfigRequest> {
  using T = protocol::SessionUpdateConfigRequest;
  static constexpr RecordOpts record{.name = "SessionUpdateConfigRequest"};
  // The settings stand in a different order from SessionCreateRequest, with plan mode ahead of the
  // sandbox and approval policy, so array positions do not carry over between the two.
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      field("plan_mode", &T::plan_mode),
      field("sandbox_mode", &T::sandbox_mode),
      field("approval_policy", &T::approval_policy),
      protocol::text_field("agent_preset", &T::agent_preset),
      field("tool_mode", &T::tool_mode),
  };
};

template <>
struct Describe<protocol::ApproveArgs> {
  using T = protocol::ApproveArgs;
  static constexpr RecordOpts record{.name = "ApproveArgs"};
  static constexpr auto fields = serde::Fields{protocol::text_field("approval_id", &T::approval_id),
                                            field("decision", &T::decision)};
};

template <>
struct Describe<protocol::AnswerQuestionArgs> {
  using T = protocol::AnswerQuestionArgs;
  static constexpr RecordOpts record{.name = "AnswerQuestionArgs"};
  // The answer names its codec explicitly because the member is a raw json::Value. Nested data
  // such as `[1,{"b":-2.5}]` comes back out unchanged.
  static constexpr auto fields = serde::Fields{protocol::text_field("question_id", &T::question_id),
                                            field<protocol::JsonValueCodec>("answer", &T::answer)};
};

template <>
struct Describe<protocol::CancelQuestionArgs> {
  static constexpr RecordOpts record{.name = "CancelQuestionArgs"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("question_id", &protocol::CancelQuestionArgs::question_id)};
};

template <>
struct Describe<protocol::SessionAttachmentRequest> {
  using T = protocol::SessionAttachmentRequest;
  static constexpr RecordOpts record{.name = "SessionAttachmentRequest"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      protocol::text_field("attachment_id", &T::attachment_id),
  };
};

template <>
struct Describe<protocol::SessionOpenWorkspacePathRequest> {
  using T = protocol::SessionOpenWorkspacePathRequest;
  static constexpr RecordOpts record{.name = "SessionOpenWorkspacePathRequest"};
  static constexpr auto fields = serde::Fields{protocol::text_field("path", &T::path),
                                            protocol::text_field("action", &T::action)};
};

template <>
struct Describe<protocol::SubagentPromptRequest> {
  using T = protocol::SubagentPromptRequest;
  static constexpr RecordOpts record{.name = "SubagentPromptRequest"};
  // `mode` is read as text and `delivery` as an enumeration, so a wrong delivery word is rejected
  // while reading and a wrong mode is left to the method.
  static constexpr auto fields = serde::Fields{
      protocol::text_field("parent_session_id", &T::parent_session_id),
      protocol::text_field("child_session_id", &T::child_session_id),
      protocol::text_field("mode", &T::mode),
      field("delivery", &T::delivery),
      field("content", &T::content),
      protocol::text_field("request_id", &T::request_id),
      protocol::text_field("client_time_zone", &T::client_time_zone),
  };
};

template <>
struct Describe<protocol::SubagentInterruptRequest> {
  using T = protocol::SubagentInterruptRequest;
  static constexpr RecordOpts record{.name = "SubagentInterruptRequest"};
  // Begins with the same three keys, in the same order, as the subagent prompt's list.
  static constexpr auto fields = serde::Fields{
      protocol::text_field("parent_session_id", &T::parent_session_id),
      protocol::text_field("child_session_id", &T::child_session_id),
      protocol::text_field("mode", &T::mode),
  };
};

template <>
struct Describe<protocol::SessionFollowRequest> {
  using T = protocol::SessionFollowRequest;
  static constexpr RecordOpts record{.name = "SessionFollowRequest"};
  // The address is a nested record read through its own description, and it is the sole required
  // entry of the three.
  static constexpr auto fields = serde::Fields{
      field("address", &T::address),
      field("max_messages", &T::max_messages),
      field("assistant_stream", &T::assistant_stream),
  };
};

}  // namespace brelm::serde
