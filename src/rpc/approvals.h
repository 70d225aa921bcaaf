// A client's approval decision as the approval hub takes it (the RPC and
// SDK methods alike): exactly "allow" allows; any other text denies with
// "unexpected decision: {text}"; {"deny": reason} denies with the reason.
#pragma once

#include "protocol/session_requests.h"
#include "tools/approval.h"

namespace brelm::rpc {

tools::ApprovalResponse approval_response(const protocol::ApproveDecision& decision);

}  // namespace brelm::rpc
