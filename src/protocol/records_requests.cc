// Readers and writers of the request records and envelopes.
#include "protocol/admin_requests.h"
#include "protocol/internal/records_impl.h"
#include "protocol/session_requests.h"

namespace brelm::protocol {

BRELM_CLIENT_RECORD(RpcRequest);
BRELM_CLIENT_RECORD(StreamOpen);
BRELM_CLIENT_RECORD(StreamCancel);
template serde::Result<RpcRequest> parse_record_text<RpcRequest>(std::string_view);
template serde::Result<StreamOpen> parse_record_text<StreamOpen>(std::string_view);
template serde::Result<StreamCancel> parse_record_text<StreamCancel>(std::string_view);

BRELM_CLIENT_RECORD(SessionCreateRequest);
BRELM_CLIENT_RECORD(SessionForkRequest);
BRELM_CLIENT_RECORD(SessionListRequest);
BRELM_CLIENT_RECORD(SessionPromptRequest);
BRELM_CLIENT_RECORD(SessionCancelRequest);
BRELM_CLIENT_RECORD(SessionDeleteRequest);
BRELM_CLIENT_RECORD(SessionCompactRequest);
BRELM_CLIENT_RECORD(SessionRefreshTitleRequest);
BRELM_CLIENT_RECORD(BehaviorTraceRequest);
BRELM_CLIENT_RECORD(SessionRenameRequest);
BRELM_CLIENT_RECORD(SessionRewindRequest);
BRELM_CLIENT_RECORD(SessionSelectModelRequest);
BRELM_CLIENT_RECORD(SessionUpdateQueueRequest);
BRELM_CLIENT_RECORD(SessionUpdateConfigRequest);
BRELM_CLIENT_RECORD(ApproveArgs);
BRELM_CLIENT_RECORD(AnswerQuestionArgs);
BRELM_CLIENT_RECORD(CancelQuestionArgs);
BRELM_CLIENT_RECORD(SessionAttachmentRequest);
BRELM_CLIENT_RECORD(SessionOpenWorkspacePathRequest);
BRELM_CLIENT_RECORD(SubagentPromptRequest);
BRELM_CLIENT_RECORD(SubagentInterruptRequest);
BRELM_CLIENT_RECORD(SessionFollowRequest);

BRELM_CLIENT_RECORD(NoArgsRequest);
BRELM_CLIENT_RECORD(FileReferencesListRequest);
BRELM_CLIENT_RECORD(SkillsListRequest);
BRELM_CLIENT_RECORD(SkillsReloadRequest);
BRELM_CLIENT_RECORD(WorkspaceBrowseRequest);
BRELM_CLIENT_RECORD(WorkspaceAddRequest);
BRELM_CLIENT_RECORD(WorkspaceRemoveRequest);
BRELM_CLIENT_RECORD(WorkspaceRenameRequest);
BRELM_CLIENT_RECORD(RoutesDeleteRequest);
BRELM_CLIENT_RECORD(RoutesRefreshModelsRequest);
BRELM_CLIENT_RECORD(CredentialsDeleteRecordRequest);
BRELM_CLIENT_RECORD(CredentialsSetApiKeyRequest);
BRELM_CLIENT_RECORD(CredentialsUnsetApiKeyRequest);
BRELM_CLIENT_RECORD(CredentialsSignOutRequest);
BRELM_CLIENT_RECORD(CredentialsStoreGrantRequest);
BRELM_CLIENT_RECORD(McpListRequest);
BRELM_CLIENT_RECORD(McpReloadRequest);
BRELM_CLIENT_RECORD(McpGetRequest);
BRELM_CLIENT_RECORD(McpDeleteRequest);
BRELM_CLIENT_RECORD(McpEnableRequest);
BRELM_CLIENT_RECORD(McpReconnectRequest);
BRELM_CLIENT_RECORD(McpAuthRequest);
BRELM_CLIENT_RECORD(McpSignOutRequest);
BRELM_CLIENT_RECORD(McpAuthCompleteRequest);
BRELM_CLIENT_RECORD(McpApproveProjectRequest);

}  // namespace brelm::protocol
