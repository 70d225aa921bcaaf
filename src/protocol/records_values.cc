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

// These records also travel inside JSON values, so they use the client macro and not the request
// one.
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

// An entry already under `key` is replaced, so the last call for a key decides.
void value_put_sandbox_mode(json::Object& out, std::string_view key, SandboxMode mode) {
  out.insert_or_assign(std::string(key), serde::to_value(mode));
}

void value_put_approval_policy(json::Object& out, std::string_view key, ApprovalPolicy policy) {
  out.insert_or_assign(std::string(key), serde::to_value(policy));
}

void value_put_agent_mode(json::Object& out, std::string_view key, AgentMode mode) {
  out.insert_or_assign(std::string(key), serde::to_value(mode));
}

// Without an origin `out` is left as it is: no null is written, and an `origin` already there
// stays.
void value_put_origin(json::Object& out, std::optional<SessionOrigin> origin) {
  if (origin) out.insert_or_assign("origin", serde::to_value(*origin));
}

// A depth of 0 is present and gets written; only an absent one is left out. The value is widened
// to 64 bits before it is stored.
void value_put_delegation_depth(json::Object& out, std::optional<uint32_t> depth) {
  if (depth) out.insert_or_assign("delegation_depth", uint64_t{*depth});
}

}  // namespace brelm::protocol
