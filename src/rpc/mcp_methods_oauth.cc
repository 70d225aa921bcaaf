// The OAuth sign-in of a user-scope MCP server on behalf of a client: the
// flow the server needs, the exchange of the code the client obtained, and
// the sign-out that forgets the stored tokens.
//
// The code, the PKCE verifier and the client secret are secrets: no reply
// and no log line of these handlers carries them.
#include <string>
#include <utility>

#include "mcp/manager.h"
#include "protocol/admin_requests.h"
#include "protocol/records.h"
#include "rpc/internal/handlers.h"
#include "rpc/mcp_methods.h"
#include "server/state.h"

namespace brelm::rpc::internal {

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

Reply handle_mcp_auth(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpAuthRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  if (!state.mcp) co_return mcp_not_configured();
  mcp_client::McpResult<mcp::OAuthFlowConfig> flow = co_await state.mcp->oauth_flow(std::move(request->name));
  if (!flow) co_return bad_request(flow.error().message);
  json::Object out{
      {"server_name", flow->server_name},
      {"server_url", flow->server_url},
      {"grant_flow", flow->grant_flow == mcp::GrantFlow::kAuthorizationCode ? "AuthorizationCode"
                                                                             : "ClientCredentials"},
      {"client_id", optional_text(flow->client_id)},
      {"scope", optional_text(flow->scope)},
      {"callback_url", optional_text(flow->callback_url)},
  };
  if (flow->resource_metadata) out.insert_or_assign("resource_metadata", *flow->resource_metadata);
  co_return RemoteResult::ok(std::move(out));
}

Reply handle_mcp_auth_complete(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpAuthCompleteRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  if (!state.mcp) co_return mcp_not_configured();
  protocol::McpAuthCompleteRequest& r = *request;
  // Kept to scrub the error text: the token endpoint's reply, which the
  // exchange error quotes, may echo what was posted.
  const std::string code = r.code;
  const std::string verifier = r.code_verifier;
  const std::string secret = r.client_secret.value_or("");
  mcp::AuthCompletion completion{std::move(r.code),      std::move(r.code_verifier),
                                 std::move(r.redirect_uri), std::move(r.token_url),
                                 std::move(r.client_id), std::move(r.client_secret)};
  mcp_client::McpStatus done =
      co_await state.mcp->auth_complete(std::move(r.name), std::move(completion));
  if (!done) co_return bad_request(mask_secrets(done.error().message, {code, verifier, secret}));
  co_return RemoteResult::ok(json::Object{});
}

Reply handle_mcp_sign_out(json::Value args, const server::AppState& state) {
  auto request = protocol::parse_record<protocol::McpSignOutRequest>(args);
  if (!request) co_return bad_args("invalid args: ", request.error());
  if (!state.mcp) co_return mcp_not_configured();
  mcp_client::McpStatus done = co_await state.mcp->sign_out(std::move(request->name));
  if (!done) co_return bad_request(done.error().message);
  co_return RemoteResult::ok(json::Object{});
}

}  // namespace brelm::rpc::internal
