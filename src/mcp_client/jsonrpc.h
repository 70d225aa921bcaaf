// The JSON-RPC 2.0 messages of the MCP protocol, as this client writes and
// reads them over both transports.
//
// Written: requests (with a numeric id) and notifications, as compact JSON
// with the frame keys in the order jsonrpc, id, method, params, and every
// object inside params with its keys in ascending byte order. Read:
// responses (matched to requests by id) and notifications; everything else
// that arrives (batches, requests sent by the server, malformed frames) is
// "no message" for the reader, and the transports decide what to do with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"
#include "protocol/naming.h"
#include "serde/serde.h"

namespace brelm::mcp_client {

// The protocol version this client speaks and offers in `initialize`.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "Y-Lorn";
inline constexpr std::string_view kClientVersion = protocol::product::kProgramVersion;

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::uint64_t id = 0;
  std::string method;
  std::optional<json::Value> params;

  JsonRpcRequest() = default;
  JsonRpcRequest(std::uint64_t id, std::string method, std::optional<json::Value> params);
};

struct JsonRpcNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<json::Value> params;  // absent also when null was received

  JsonRpcNotification() = default;
  JsonRpcNotification(std::string method, std::optional<json::Value> params);
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;  // read, never used
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::optional<json::Value> result;  // null reads as absent
  std::optional<JsonRpcError> error;  // takes precedence over result
};

using JsonRpcMessage = std::variant<JsonRpcResponse, JsonRpcNotification>;

// The compact text of a frame; no line end. Writing a JSON value cannot
// fail here (non-finite numbers cannot be built into a value from text,
// and the writer spells them null), so these return the text directly.
std::string jsonrpc_request_write(const JsonRpcRequest& request);
std::string jsonrpc_notification_write(const JsonRpcNotification& notification);

// Classifies one incoming JSON value: a response (has `id` and `result` or
// `error`), a notification (has `method` and no `id`), or nothing.
std::optional<JsonRpcMessage> parse_jsonrpc_message(const json::Value& value);

// The params of `initialize`: protocol version, empty capabilities, client info.
json::Value initialize_params();

// The answer to a request the server sent (a message with both `id` and
// `method`): `ping` gets an empty result, every other method -32601
// "Method not found". The id is echoed as received (number or string).
// Nothing for a value that is not such a request.
std::optional<std::string> answer_server_request(const json::Value& value);

// Logs what the `initialize` result says about the protocol version, under
// `target`, with messages starting "<prefix>: " ("mcp stdio", "mcp http").
// Never fails the handshake.
void check_protocol_version(const JsonRpcResponse& response, std::string_view target,
                            std::string_view prefix);

}  // namespace brelm::mcp_client

namespace brelm::serde {

template <>
struct Describe<mcp_client::JsonRpcRequest> {
  using T = mcp_client::JsonRpcRequest;
  static constexpr RecordOpts record{.name = "JsonRpcRequest"};
  static constexpr auto fields = serde::Fields{
      field("jsonrpc", &T::jsonrpc),
      field("id", &T::id),
      field("method", &T::method),
      field("params", &T::params),
  };
};

template <>
struct Describe<mcp_client::JsonRpcNotification> {
  using T = mcp_client::JsonRpcNotification;
  static constexpr RecordOpts record{.name = "JsonRpcNotification"};
  static constexpr auto fields = serde::Fields{
      field("jsonrpc", &T::jsonrpc),
      field("method", &T::method),
      field("params", &T::params),
  };
};

template <>
struct Describe<mcp_client::JsonRpcError> {
  using T = mcp_client::JsonRpcError;
  static constexpr RecordOpts record{.name = "JsonRpcError"};
  static constexpr auto fields = serde::Fields{
      field("code", &T::code),
      field("message", &T::message),
      field("data", &T::data),
  };
};

template <>
struct Describe<mcp_client::JsonRpcResponse> {
  using T = mcp_client::JsonRpcResponse;
  static constexpr RecordOpts record{.name = "JsonRpcResponse"};
  static constexpr auto fields = serde::Fields{
      field("jsonrpc", &T::jsonrpc),
      field("id", &T::id),
      field("result", &T::result),
      field("error", &T::error),
  };
};

}  // namespace brelm::serde
