// Records the server exchanges with its clients about sessions: the summary
// shown in session lists, with the session's background jobs, and the
// enumerations they carry. Clients read them without the session log; the
// log's records use the same enumerations from here.
//
// Written with their keys in declared order, optional members only when
// present; read with keys in any order, unknown keys skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "json/value.h"
#include "protocol/content.h"
#include "protocol/settings.h"
#include "protocol/text.h"
#include "serde/describe.h"

namespace brelm::protocol {

// How a session came to be: a subagent of another session, a fork, or new.
enum class SessionOrigin : uint8_t { kSubagent, kFork, kFresh };

// The status of a background job as a session records it. The job registry
// keeps a status of its own; its server sink maps one to the other.
enum class SessionJobStatus : uint8_t { kQueued, kRunning, kCompleted, kFailed, kCancelled };

// One background job of a session.
struct SessionJob {
  std::string job_id;
  std::string session_id;  // the session that owns the job
  SessionJobStatus status = SessionJobStatus::kQueued;
  std::optional<std::string> label;
  std::optional<std::string> kind;
  friend bool operator==(const SessionJob&, const SessionJob&) = default;
};

// One session in a session list. Time stamps are in the unit of the
// server's summary store.
struct SessionSummary {
  std::string session_id;
  std::optional<std::string> title;
  int64_t created_at = 0;
  std::optional<int64_t> updated_at;
  uint64_t seq = 0;
  std::optional<std::string> agent_preset;
  bool running = false;
  bool blank = false;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> cwd;
  std::optional<SandboxMode> sandbox_mode;
  std::optional<ApprovalPolicy> approval_policy;
  std::optional<std::string> client_kind;
  std::optional<SessionOrigin> origin;
  bool continuable = false;  // written only when true
  bool plan_mode = false;    // written only when true
  // A call of the session waits for the user's approval (written only
  // when true).
  bool awaiting_approval = false;
  std::optional<std::string> last_turn_end;
  std::vector<SessionJob> jobs;  // written only when not empty
  std::optional<std::string> first_prompt;  // the first prompt typed, one line
  std::optional<uint64_t> turns;            // turns started (absent when not known)
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// One page of a session list (session/list): carried as a JSON value, so
// its members, and every summary's, go out in ascending key order.
struct SessionListPage {
  std::vector<SessionSummary> items;
  bool has_more = false;
  std::optional<std::string> next_cursor;
  friend bool operator==(const SessionListPage&, const SessionListPage&) = default;
};

// ---- small result records -------------------------------------------------------

// The stored description of a file attached to a session.
struct Attachment {
  std::string id;
  std::string media_type;
  std::optional<std::string> name;
  uint64_t size = 0;
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// One skill of the skills catalogue, as skills/list answers it.
struct SkillEntry {
  std::optional<std::string> path;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> when_to_use;
  bool model_invocable = false;
  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};

enum class FileReferenceKind : uint8_t { kDirectory, kFile };

// One match of file-references/list. A score that is not a finite number
// is written as null.
struct FileReferenceCandidate {
  std::string path;
  FileReferenceKind kind = FileReferenceKind::kFile;
  std::optional<std::string> name;
  std::optional<double> score;
  friend bool operator==(const FileReferenceCandidate&, const FileReferenceCandidate&) = default;
};

// One directory entry of workspace/browse.
struct WorkspaceBrowseEntry {
  std::string path;
  std::string name;
  friend bool operator==(const WorkspaceBrowseEntry&, const WorkspaceBrowseEntry&) = default;
};

// One stored credential record of credentials/list-records.
struct CredentialsListRecordsEntry {
  std::string scope;
  std::string id;
  std::string kind;
  friend bool operator==(const CredentialsListRecordsEntry&,
                         const CredentialsListRecordsEntry&) = default;
};

// ---- request members -------------------------------------------------------------

// The decision of session/approve: a plain string ("allow" grants, any other
// text denies with "unexpected decision: " and the text), or {"deny": reason}.
struct ApproveDeny {
  std::string deny;
  friend bool operator==(const ApproveDeny&, const ApproveDeny&) = default;
};
struct ApproveDecision {
  std::variant<std::string, ApproveDeny> value;
  friend bool operator==(const ApproveDecision&, const ApproveDecision&) = default;
};

// What session/update-queue does with one queued item; tagged by "kind".
struct QueueEdit {
  std::vector<content::ContentBlock> content;
  friend bool operator==(const QueueEdit&, const QueueEdit&) = default;
};
struct QueueAction {
  // edit, remove, steer, send (a waiting item starts as a turn of its own)
  std::variant<QueueEdit, serde::Unit, serde::Unit, serde::Unit> value;
  friend bool operator==(const QueueAction&, const QueueAction&) = default;
};

// The session a follow stream follows; tagged by "kind", one variant.
struct SessionAddressSession {
  std::string session_id;
  friend bool operator==(const SessionAddressSession&, const SessionAddressSession&) = default;
};
struct SessionAddress {
  std::variant<SessionAddressSession> value;
  friend bool operator==(const SessionAddress&, const SessionAddress&) = default;
};

// How session/prompt delivers its prompt: onto the queue, or into the
// running turn.
enum class PromptDelivery : uint8_t { kQueue, kSteer };

// Whose credential credentials/store-grant and credentials/sign-out concern.
enum class CredentialTarget : uint8_t { kProvider, kPlatform };

// The envelope of a unary RPC call (POST /api/rpc). `args` is null when
// missing and read by the method; `request_id` only goes to the log.
struct RpcRequest {
  std::string endpoint;
  json::Value args;
  std::optional<std::string> request_id;
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

// The error of a unary RPC reply: `code` is an area and a reason joined by
// a slash ("session/not-found"), `message` one line of text, `details` only
// where a method sets them.
struct RemoteError {
  std::string code;
  std::string message;
  std::optional<json::Value> details;
  friend bool operator==(const RemoteError&, const RemoteError&) = default;
};

// The codes of RemoteError.
namespace rpc_code {
inline constexpr std::string_view kBadRequest = "gateway/bad-request";
inline constexpr std::string_view kInternal = "gateway/internal";
inline constexpr std::string_view kNotFound = "session/not-found";
inline constexpr std::string_view kBusy = "session/busy";
inline constexpr std::string_view kConflict = "session/conflict";
inline constexpr std::string_view kAgentBusy = "session/agent-busy";
inline constexpr std::string_view kSteerUnavailable = "session/steer-unavailable";
inline constexpr std::string_view kQueueItemNotFound = "session/queue-item-not-found";
inline constexpr std::string_view kTitleInvalid = "session/title-invalid";
}  // namespace rpc_code

// The reply of one unary RPC call: the method's value (null allowed), or
// its error.
struct RemoteResult {
  std::variant<json::Value, RemoteError> value;

  static RemoteResult ok(json::Value v) { return RemoteResult{std::move(v)}; }
  static RemoteResult err(std::string_view code, std::string message) {
    return RemoteResult{RemoteError{std::string(code), std::move(message), std::nullopt}};
  }
  bool is_ok() const { return value.index() == 0; }
  const json::Value& ok_value() const { return std::get<0>(value); }
  const RemoteError& error() const { return std::get<1>(value); }
  friend bool operator==(const RemoteResult&, const RemoteResult&) = default;
};

// The reply body, compact: {"ok":true,"value":V} or
// {"ok":false,"error":{"code":C,"message":M[,"details":D]}}, keys in
// exactly that order (inside V every object's keys ascend).
std::string write_remote_result(const RemoteResult& result);

// The acknowledgement of the methods that only hand work on.
struct AcceptedResult {
  bool accepted = true;
  friend bool operator==(const AcceptedResult&, const AcceptedResult&) = default;
};

// A result a method built as a JSON value itself, handed on unchanged
// (numbers keep their kind).
inline json::Value pass_through(json::Value value) { return value; }

// The words of the session's policy values inside reply objects.
void value_put_sandbox_mode(json::Object& out, std::string_view key, SandboxMode mode);
void value_put_approval_policy(json::Object& out, std::string_view key, ApprovalPolicy policy);
void value_put_agent_mode(json::Object& out, std::string_view key, AgentMode mode);
// `origin` and `delegation_depth`, each only when present.
void value_put_origin(json::Object& out, std::optional<SessionOrigin> origin);
void value_put_delegation_depth(json::Object& out, std::optional<uint32_t> depth);

// The multiplexer's frames that open and end a stream. Unlike request
// records they refuse unknown keys: a client that misspells one learns it
// at once instead of opening a stream with the wrong arguments. A stream
// without an id gets frames without one.
struct StreamOpen {
  std::string endpoint;
  json::Value args;  // null when missing; read by the stream's endpoint
  std::optional<uint64_t> stream_id;
  friend bool operator==(const StreamOpen&, const StreamOpen&) = default;
};
struct StreamCancel {
  uint64_t stream_id = 0;
  friend bool operator==(const StreamCancel&, const StreamCancel&) = default;
};

// A session's projections (name to value, as the log derives them) and the
// largest log sequence number they reflect, 0 for an empty log: the
// baseline a client starts from before projection updates arrive.
struct SessionProjectionBaseline {
  json::Value projections = json::Value(json::Object{});  // always an object
  uint64_t cursor = 0;
  friend bool operator==(const SessionProjectionBaseline&,
                         const SessionProjectionBaseline&) = default;
};

}  // namespace brelm::protocol

namespace brelm::serde {

template <>
struct Describe<protocol::SessionListPage> {
  using T = protocol::SessionListPage;
  static constexpr RecordOpts record{.name = "SessionListPage"};
  static constexpr auto fields = serde::Fields{
      field("items", &T::items),
      field("has_more", &T::has_more),
      protocol::text_field("next_cursor", &T::next_cursor),
  };
};

template <>
struct Describe<protocol::Attachment> {
  using T = protocol::Attachment;
  static constexpr RecordOpts record{.name = "Attachment"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("id", &T::id),
      protocol::text_field("media_type", &T::media_type),
      protocol::text_field("name", &T::name),
      field("size", &T::size),
  };
};

template <>
struct Describe<protocol::SkillEntry> {
  using T = protocol::SkillEntry;
  static constexpr RecordOpts record{.name = "SkillEntry"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("path", &T::path),
      protocol::text_field("name", &T::name),
      protocol::text_field("description", &T::description),
      protocol::text_field("when_to_use", &T::when_to_use),
      field("model_invocable", &T::model_invocable),
  };
};

template <>
struct Describe<protocol::FileReferenceKind> {
  static constexpr EnumOpts enumeration{.name = "FileReferenceKind"};
  static constexpr std::array variants = {Variant{"directory"}, Variant{"file"}};
};

template <>
struct Describe<protocol::FileReferenceCandidate> {
  using T = protocol::FileReferenceCandidate;
  static constexpr RecordOpts record{.name = "FileReferenceCandidate"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("path", &T::path),
      field("kind", &T::kind),
      protocol::text_field("name", &T::name),
      field("score", &T::score),
  };
};

template <>
struct Describe<protocol::WorkspaceBrowseEntry> {
  using T = protocol::WorkspaceBrowseEntry;
  static constexpr RecordOpts record{.name = "WorkspaceBrowseEntry"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("path", &T::path),
      protocol::text_field("name", &T::name),
  };
};

template <>
struct Describe<protocol::CredentialsListRecordsEntry> {
  using T = protocol::CredentialsListRecordsEntry;
  static constexpr RecordOpts record{.name = "CredentialsListRecordsEntry"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("scope", &T::scope),
      protocol::text_field("id", &T::id),
      protocol::text_field("kind", &T::kind),
  };
};

template <>
struct Describe<protocol::ApproveDeny> {
  static constexpr RecordOpts record{.name = "ApproveDecision::Deny",
                                     .expect_prefix = "struct variant ",
                                     .array_form = false};
  static constexpr auto fields =
      serde::Fields{protocol::text_field("deny", &protocol::ApproveDeny::deny)};
};
template <>
struct Describe<protocol::ApproveDecision> {
  static constexpr UnionOpts union_{.name = "ApproveDecision", .style = Tagging::kUntagged};
  static constexpr auto value = &protocol::ApproveDecision::value;
  static constexpr std::array variants = {Variant{"Plain"}, Variant{"Deny"}};
};

template <>
struct Describe<protocol::QueueEdit> {
  static constexpr RecordOpts record{.name = "QueueAction::Edit",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{field("content", &protocol::QueueEdit::content)};
};
template <>
struct Describe<protocol::QueueAction> {
  static constexpr UnionOpts union_{
      .name = "QueueAction", .style = Tagging::kInternal, .tag = "kind"};
  static constexpr auto value = &protocol::QueueAction::value;
  static constexpr std::array variants = {Variant{"edit"}, Variant{"remove"}, Variant{"steer"},
                                          Variant{"send"}};
};

template <>
struct Describe<protocol::SessionAddressSession> {
  static constexpr RecordOpts record{.name = "SessionAddress::Session",
                                     .expect_prefix = "struct variant "};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &protocol::SessionAddressSession::session_id)};
};
template <>
struct Describe<protocol::SessionAddress> {
  static constexpr UnionOpts union_{
      .name = "SessionAddress", .style = Tagging::kInternal, .tag = "kind"};
  static constexpr auto value = &protocol::SessionAddress::value;
  static constexpr std::array variants = {Variant{"session"}};
};

template <>
struct Describe<protocol::PromptDelivery> {
  static constexpr EnumOpts enumeration{.name = "PromptDelivery"};
  static constexpr std::array variants = {Variant{"queue"}, Variant{"steer"}};
};
template <>
struct Describe<protocol::CredentialTarget> {
  static constexpr EnumOpts enumeration{.name = "CredentialTarget"};
  static constexpr std::array variants = {Variant{"provider"}, Variant{"platform"}};
};

// A positional envelope may stop early: [endpoint], [endpoint, args]; an
// empty one names no method, like a map without `endpoint`.
template <>
struct Describe<protocol::RpcRequest> {
  using T = protocol::RpcRequest;
  static constexpr RecordOpts record{.name = "RpcRequest", .short_array_as_keys = true};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("endpoint", &T::endpoint),
      field<protocol::JsonValueCodec>("args", &T::args).defaulted(),
      protocol::text_field("request_id", &T::request_id),
  };
};

template <>
struct Describe<protocol::RemoteError> {
  using T = protocol::RemoteError;
  static constexpr RecordOpts record{.name = "RemoteError"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("code", &T::code),
      protocol::text_field("message", &T::message),
      field<protocol::JsonValueCodec>("details", &T::details),
  };
};

template <>
struct Describe<protocol::AcceptedResult> {
  static constexpr RecordOpts record{.name = "AcceptedResult"};
  static constexpr auto fields =
      serde::Fields{field("accepted", &protocol::AcceptedResult::accepted)};
};

template <>
struct Describe<protocol::StreamOpen> {
  using T = protocol::StreamOpen;
  static constexpr RecordOpts record{.name = "StreamOpen", .unknown = Unknown::kDeny};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("endpoint", &T::endpoint),
      field<protocol::JsonValueCodec>("args", &T::args).defaulted(),
      field("stream_id", &T::stream_id),
  };
};
template <>
struct Describe<protocol::StreamCancel> {
  static constexpr RecordOpts record{.name = "StreamCancel", .unknown = Unknown::kDeny};
  static constexpr auto fields = serde::Fields{field("stream_id", &protocol::StreamCancel::stream_id)};
};

template <>
struct Describe<protocol::SessionProjectionBaseline> {
  using T = protocol::SessionProjectionBaseline;
  static constexpr RecordOpts record{.name = "SessionProjectionBaseline"};
  static constexpr auto fields = serde::Fields{
      field<protocol::JsonObjectCodec>("projections", &T::projections),
      field("cursor", &T::cursor),
  };
};

template <>
struct Describe<protocol::SessionOrigin> {
  static constexpr EnumOpts enumeration{.name = "SessionOrigin"};
  static constexpr std::array variants = {Variant{"subagent"}, Variant{"fork"},
                                          Variant{"fresh"}};
};

template <>
struct Describe<protocol::SessionJobStatus> {
  static constexpr EnumOpts enumeration{.name = "SessionJobStatus"};
  static constexpr std::array variants = {Variant{"queued"}, Variant{"running"},
                                          Variant{"completed"}, Variant{"failed"},
                                          Variant{"cancelled"}};
};

template <>
struct Describe<protocol::SessionJob> {
  using T = protocol::SessionJob;
  static constexpr RecordOpts record{.name = "SessionJob"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("job_id", &T::job_id),
      protocol::text_field("session_id", &T::session_id),
      field("status", &T::status),
      protocol::text_field("label", &T::label),
      // May be left off the end of a positional form.
      protocol::text_field("kind", &T::kind).defaulted(),
  };
};

template <>
struct Describe<protocol::SessionSummary> {
  using T = protocol::SessionSummary;
  static constexpr RecordOpts record{.name = "SessionSummary"};
  static constexpr auto fields = serde::Fields{
      protocol::text_field("session_id", &T::session_id),
      protocol::text_field("title", &T::title),
      field("created_at", &T::created_at),
      field("updated_at", &T::updated_at),
      field("seq", &T::seq),
      protocol::text_field("agent_preset", &T::agent_preset),
      field("running", &T::running),
      field("blank", &T::blank),
      protocol::text_field("parent_session_id", &T::parent_session_id),
      protocol::text_field("cwd", &T::cwd),
      field("sandbox_mode", &T::sandbox_mode),
      field("approval_policy", &T::approval_policy),
      protocol::text_field("client_kind", &T::client_kind),
      field("origin", &T::origin),
      field("continuable", &T::continuable).defaulted().write_if_true(),
      field("awaiting_approval", &T::awaiting_approval).defaulted().write_if_true(),
      field("plan_mode", &T::plan_mode).defaulted().write_if_true(),
      protocol::text_field("last_turn_end", &T::last_turn_end),
      field("jobs", &T::jobs).defaulted().write_if_non_empty(),
      protocol::text_field("first_prompt", &T::first_prompt),
      field("turns", &T::turns),
  };
};

}  // namespace brelm::serde
