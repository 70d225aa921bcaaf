// Readers and writers of the file, skill, workspace, route, credential and
// MCP methods' requests.
#include "protocol/admin_requests.h"
#include "protocol/internal/records_impl.h"

namespace brelm::protocol {

BRELM_REQUEST_RECORD(NoArgsRequest);
BRELM_REQUEST_RECORD(FileReferencesListRequest);
BRELM_REQUEST_RECORD(SkillsListRequest);
BRELM_REQUEST_RECORD(SkillsReloadRequest);
BRELM_REQUEST_RECORD(WorkspaceBrowseRequest);
BRELM_REQUEST_RECORD(WorkspaceAddRequest);
BRELM_REQUEST_RECORD(WorkspaceRemoveRequest);
BRELM_REQUEST_RECORD(WorkspaceRenameRequest);
BRELM_REQUEST_RECORD(RoutesDeleteRequest);
BRELM_REQUEST_RECORD(RoutesRefreshModelsRequest);
BRELM_REQUEST_RECORD(CredentialsDeleteRecordRequest);
BRELM_REQUEST_RECORD(CredentialsSetApiKeyRequest);
BRELM_REQUEST_RECORD(CredentialsUnsetApiKeyRequest);
BRELM_REQUEST_RECORD(CredentialsSignOutRequest);
BRELM_REQUEST_RECORD(CredentialsStoreGrantRequest);
BRELM_REQUEST_RECORD(McpListRequest);
BRELM_REQUEST_RECORD(McpReloadRequest);
BRELM_REQUEST_RECORD(McpGetRequest);
BRELM_REQUEST_RECORD(McpDeleteRequest);
BRELM_REQUEST_RECORD(McpEnableRequest);
BRELM_REQUEST_RECORD(McpReconnectRequest);
BRELM_REQUEST_RECORD(McpAuthRequest);
BRELM_REQUEST_RECORD(McpSignOutRequest);
BRELM_REQUEST_RECORD(McpAuthCompleteRequest);
BRELM_REQUEST_RECORD(McpApproveProjectRequest);

}  // namespace brelm::protocol
