// McpError: the one error of every MCP client operation (configuration
// checks, transports, the JSON-RPC exchange, tool calls, authentication).
//
// `message` (from base::Error) is the one-line text callers show; it is
// built when the error is made, from the kind and its payload:
//
//   kTransport          "transport error: <detail>"
//   kJsonRpc            "json-rpc error (code <code>): <detail>"
//   kJsonRpcParse       "json-rpc parse error: <detail>"
//   kAuth               "auth error: <detail>"
//   kAuthExpired        "authentication expired (HTTP 401) -- re-auth required"
//                       (the challenge it carries is not shown)
//   kTool               "tool error: <detail>"
//   kConfig             "config error: <detail>"
//   kNotConnected       "not connected: <detail>"
//   kTimeout            "tool call timed out after <duration>" (30s, 1.5s, 500ms),
//                       or "<what> timed out after <duration>" for another
//                       exchange (the handshake, a tool listing)
//   kInvalidServerName  "invalid server name: <detail>"
//   kNotImplemented     "not yet implemented: <detail>"
//   kIo                 "io error: <detail>"
//   kHttpStatus         "http status <status>: <detail>"
//   kHttp               "http error: <detail>"
//
// Plain values: moved between tasks freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/error.h"

namespace brelm::mcp_client {

struct McpError : base::Error {
  enum class Kind : std::uint8_t {
    kTransport,
    kJsonRpc,
    kJsonRpcParse,
    kAuth,
    kAuthExpired,
    kTool,
    kConfig,
    kNotConnected,
    kTimeout,
    kInvalidServerName,
    kNotImplemented,
    kIo,
    kHttpStatus,
    kHttp,
  };

  Kind kind = Kind::kTransport;
  std::string detail;                     // the text payload, where the kind has one
                                          // (kTimeout: what timed out, empty for a tool call)
  std::int64_t code = 0;                  // kJsonRpc
  std::uint16_t status = 0;               // kHttpStatus
  std::chrono::nanoseconds timeout{0};    // kTimeout
  std::optional<std::string> challenge;   // kAuthExpired: joined www-authenticate

  McpError() = default;

  static McpError transport(std::string detail);
  static McpError json_rpc(std::int64_t code, std::string message);
  static McpError json_rpc_parse(std::string reader_message);
  static McpError auth(std::string message);
  static McpError auth_expired(std::optional<std::string> challenge);
  static McpError tool(std::string detail);
  static McpError config(std::string detail);
  static McpError not_connected(std::string detail);
  // `what`: the exchange that timed out, when it is not a tool call.
  static McpError timed_out(std::chrono::nanoseconds after, std::string what = {});
  static McpError invalid_server_name(std::string detail);
  static McpError not_implemented(std::string detail);
  static McpError io(std::string os_error_text);
  static McpError http_status(std::uint16_t status, std::string body);
  // The HTTP client's failure, its text kept whole (the client already
  // keeps query strings and user info out of it).
  static McpError from_http(const http::HttpError& error);

 private:
  McpError(Kind k, std::string d);
  void render();
};

// The duration as error texts show it: whole seconds and above with the
// unit s ("30s", "1.5s"), below a second in ms, then µs and ns.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace brelm::mcp_client
