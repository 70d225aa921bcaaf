// Readers and writers of the envelopes and the session methods' requests.
#include "protocol/internal/records_impl.h"
#include "json/writer.h"
#include "protocol/session_requests.h"

namespace brelm::protocol {

// With path `max_messages` and message "expected u32" the result is "member `max_messages`:
// expected u32".
std::string params_fault(const serde::Error& error) {
  // A missing path, an empty one and "." all mean the request itself is at fault, so no member is
  // named. Presence is tested first, since the other two tests dereference the path.
  if (!error.path || error.path->empty() || *error.path == ".") return error.message;
  return "member `" + *error.path + "`: " + error.message;
}

BRELM_REQUEST_RECORD(RpcRequest);
BRELM_CLIENT_RECORD(RemoteError);
BRELM_CLIENT_RECORD(AcceptedResult);
BRELM_REQUEST_RECORD(StreamOpen);
BRELM_REQUEST_RECORD(StreamCancel);
// Only the envelopes get a text reader. The methods' requests below arrive inside an envelope's
// `args`, which is already parsed by then.
template serde::Result<RpcRequest> parse_record_text<RpcRequest>(std::string_view);
template serde::Result<StreamOpen> parse_record_text<StreamOpen>(std::string_view);
template serde::Result<StreamCancel> parse_record_text<StreamCancel>(std::string_view);

BRELM_REQUEST_RECORD(SessionCreateRequest);
BRELM_REQUEST_RECORD(SessionForkRequest);
BRELM_REQUEST_RECORD(SessionListRequest);
BRELM_REQUEST_RECORD(SessionPromptRequest);
BRELM_REQUEST_RECORD(SessionCancelRequest);
BRELM_REQUEST_RECORD(CancelParams);
BRELM_REQUEST_RECORD(SessionDeleteRequest);
BRELM_REQUEST_RECORD(SessionCompactRequest);
BRELM_REQUEST_RECORD(SessionRefreshTitleRequest);
BRELM_REQUEST_RECORD(BehaviorTraceRequest);
BRELM_REQUEST_RECORD(SessionRenameRequest);
BRELM_REQUEST_RECORD(SessionRewindRequest);
BRELM_REQUEST_RECORD(SessionSelectModelRequest);
BRELM_REQUEST_RECORD(SessionUpdateQueueRequest);
BRELM_REQUEST_RECORD(SessionUpdateConfigRequest);
BRELM_REQUEST_RECORD(ApproveArgs);
BRELM_REQUEST_RECORD(AnswerQuestionArgs);
BRELM_REQUEST_RECORD(CancelQuestionArgs);
BRELM_REQUEST_RECORD(SessionAttachmentRequest);
BRELM_REQUEST_RECORD(SessionOpenWorkspacePathRequest);
BRELM_REQUEST_RECORD(SubagentPromptRequest);
BRELM_REQUEST_RECORD(SubagentInterruptRequest);
BRELM_REQUEST_RECORD(SessionFollowRequest);

// The text is put together by hand so that `ok` comes first. An object written with sorted keys
// would put `error` ahead of `ok`.
std::string write_remote_result(const RemoteResult& result) {
  std::string out;
  out.reserve(128);
  // Exactly one of `value` and `error` is written; both branches leave the object open for the
  // shared closing brace.
  if (result.is_ok()) {
    out += R"({"ok":true,"value":)";
    out += json::to_string(result.ok_value());
  } else {
    out += R"({"ok":false,"error":)";
    out += serde::to_json(result.error());
  }
  out += '}';
  return out;
}

}  // namespace brelm::protocol
