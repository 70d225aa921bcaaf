// Readers and writers of the file, skill, workspace, route, credential and
// MCP methods' requests.
#include "protocol/admin_requests.h"

#include <fmt/format.h>

#include "protocol/internal/records_impl.h"

namespace brelm::protocol {

// A new request type of these methods needs its own line here: callers see just the template
// declarations, so a forgotten one still compiles and shows up at link time.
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

namespace proto = brelm::protocol;

// Log form of the request. The key's value is never handed to the formatter; only the reference
// naming it is.
fmt::format_context::iterator fmt::formatter<proto::CredentialsSetApiKeyRequest>::format(
    const proto::CredentialsSetApiKeyRequest& r, fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "CredentialsSetApiKeyRequest {{ key_ref: {}, value: <redacted> }}",
                        r.key_ref);
}

// The code and its verifier are fixed text here. For the client secret the output tells whether
// one was given, `<redacted>` or `none`, and nothing more.
fmt::format_context::iterator fmt::formatter<proto::McpAuthCompleteRequest>::format(
    const proto::McpAuthCompleteRequest& r, fmt::format_context& ctx) const {
  // The five placeholders are filled by position, and the redacted members have none. When adding
  // a member, keep the arguments in step with the text, or a value appears under another label.
  return fmt::format_to(ctx.out(),
                        "McpAuthCompleteRequest {{ name: {}, code: <redacted>, code_verifier: "
                        "<redacted>, redirect_uri: {}, token_url: {}, client_id: {}, "
                        "client_secret: {} }}",
                        r.name, r.redirect_uri, r.token_url, r.client_id,
                        r.client_secret ? "<redacted>" : "none");
}

// The token set is replaced as a whole, so members added to it later stay out of the output
// without a change here.
fmt::format_context::iterator fmt::formatter<proto::CredentialsStoreGrantRequest>::format(
    const proto::CredentialsStoreGrantRequest& r, fmt::format_context& ctx) const {
  // A target other than `kProvider` prints as "platform", so a further enumerator would need its
  // own case. A missing provider prints as "none".
  return fmt::format_to(ctx.out(),
                        "CredentialsStoreGrantRequest {{ target: {}, provider: {}, token_set: "
                        "<redacted> }}",
                        r.target == proto::CredentialTarget::kProvider ? "provider" : "platform",
                        r.provider.value_or("none"));
}
