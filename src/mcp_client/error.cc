/*
 * Builds the MCP client's errors together with the text each one shows. Kinds whose text needs no
 * more than a detail go through the private constructor, which renders at once; those with a
 * number or a duration start from an empty error, fill its fields and call render() last. The text
 * is a snapshot: a field changed after render() does not show in it.
 */
#include "mcp_client/error.h"

#include <fmt/format.h>

#include "base/time_format.h"

namespace brelm::mcp_client {

McpError::McpError(Kind k, std::string d) : kind(k), detail(std::move(d)) { render(); }

void McpError::render() {
  // There is no default branch: a new kind needs its own case, or message keeps the value it had
  // before.
  switch (kind) {
    case Kind::kTransport: message = "transport error: " + detail; break;
    case Kind::kJsonRpc: message = fmt::format("json-rpc error (code {}): {}", code, detail); break;
    case Kind::kJsonRpcParse: message = "json-rpc parse error: " + detail; break;
    case Kind::kAuth: message = "auth error: " + detail; break;
    case Kind::kAuthExpired:
      message = "authentication expired (HTTP 401) -- re-auth required";
      break;
    case Kind::kTool: message = "tool error: " + detail; break;
    case Kind::kConfig: message = "config error: " + detail; break;
    case Kind::kNotConnected: message = "not connected: " + detail; break;
    case Kind::kTimeout:
      // With no detail and 1.5 s this gives "tool call timed out after 1.5s"; a detail takes the
      // place of "tool call".
      message = (detail.empty() ? std::string("tool call") : detail) + " timed out after " +
                duration_text(timeout);
      break;
    case Kind::kInvalidServerName: message = "invalid server name: " + detail; break;
    case Kind::kNotImplemented: message = "not yet implemented: " + detail; break;
    case Kind::kIo: message = "io error: " + detail; break;
    case Kind::kHttpStatus: message = fmt::format("http status {}: {}", status, detail); break;
    case Kind::kHttp: message = "http error: " + detail; break;
  }
}

McpError McpError::transport(std::string d) { return {Kind::kTransport, std::move(d)}; }
McpError McpError::json_rpc(std::int64_t code, std::string m) {
  McpError e;
  e.kind = Kind::kJsonRpc;
  e.code = code;
  e.detail = std::move(m);
  // Has to follow the assignment of code, or the text would show code 0.
  e.render();
  return e;
}
McpError McpError::json_rpc_parse(std::string m) { return {Kind::kJsonRpcParse, std::move(m)}; }
McpError McpError::auth(std::string m) { return {Kind::kAuth, std::move(m)}; }
McpError McpError::auth_expired(std::optional<std::string> challenge) {
  McpError e(Kind::kAuthExpired, "");
  // Can be set after the constructor has rendered, because the text of this kind leaves the
  // challenge out.
  e.challenge = std::move(challenge);
  return e;
}
McpError McpError::tool(std::string d) { return {Kind::kTool, std::move(d)}; }
McpError McpError::config(std::string d) { return {Kind::kConfig, std::move(d)}; }
McpError McpError::not_connected(std::string d) { return {Kind::kNotConnected, std::move(d)}; }
McpError McpError::timed_out(std::chrono::nanoseconds after, std::string what) {
  McpError e;
  e.kind = Kind::kTimeout;
  e.timeout = after;
  e.detail = std::move(what);
  e.render();
  return e;
}
McpError McpError::invalid_server_name(std::string d) {
  return {Kind::kInvalidServerName, std::move(d)};
}
McpError McpError::not_implemented(std::string d) { return {Kind::kNotImplemented, std::move(d)}; }
McpError McpError::io(std::string d) { return {Kind::kIo, std::move(d)}; }
// Keeps the body at full length, so a caller that wants a short message cuts it first, as the HTTP
// transport does.
McpError McpError::http_status(std::uint16_t status, std::string body) {
  McpError e;
  e.kind = Kind::kHttpStatus;
  e.status = status;
  e.detail = std::move(body);
  e.render();
  return e;
}
// Only the text survives, not the HTTP client's own kind, so time-outs must be recognised before
// this conversion.
McpError McpError::from_http(const http::HttpError& error) { return {Kind::kHttp, error.message}; }

std::string duration_text(std::chrono::nanoseconds d) { return base::format_duration(d); }

}  // namespace brelm::mcp_client
