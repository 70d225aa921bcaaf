// Readers and writers of the shared records that clients receive inside
// session events and results.
#include "protocol/content.h"
#include "protocol/internal/records_impl.h"
#include "protocol/message.h"
#include "protocol/session.h"
#include "protocol/settings.h"
#include "protocol/web.h"
#include "protocol/web_api.h"

namespace brelm::protocol {

BRELM_CLIENT_RECORD(TokenUsage);
BRELM_CLIENT_RECORD(WebFetchResult);
BRELM_CLIENT_RECORD(ToolResultData);
BRELM_CLIENT_RECORD(message::ServerToolResult);
BRELM_CLIENT_RECORD(content::ContentBlock);
BRELM_CLIENT_RECORD(event::ModelListSource);
BRELM_CLIENT_RECORD(ToolOutcome);
BRELM_CLIENT_RECORD(SandboxMode);
BRELM_CLIENT_RECORD(ApprovalPolicy);
BRELM_CLIENT_RECORD(SessionOrigin);

}  // namespace brelm::protocol
