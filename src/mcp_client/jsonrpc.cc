/*
 * Writes outgoing messages as one piece of JSON text, sorts each incoming value into a response, a
 * notification or nothing, and supplies the fixed parts of the handshake. The functions keep no
 * state between calls. A server's request counts as nothing for parse_jsonrpc_message, so a caller
 * that wants to reply passes the same value to answer_server_request next.
 */
#include "mcp_client/jsonrpc.h"

#include "log/log.h"

namespace brelm::mcp_client {

JsonRpcRequest::JsonRpcRequest(std::uint64_t i, std::string m, std::optional<json::Value> p)
    : id(i), method(std::move(m)), params(std::move(p)) {}

JsonRpcNotification::JsonRpcNotification(std::string m, std::optional<json::Value> p)
    : method(std::move(m)), params(std::move(p)) {}

std::string jsonrpc_request_write(const JsonRpcRequest& request) {
  std::string out;
  out.reserve(128);
  serde::append_json(out, request);
  return out;
}

std::string jsonrpc_notification_write(const JsonRpcNotification& notification) {
  std::string out;
  out.reserve(128);
  serde::append_json(out, notification);
  return out;
}

std::optional<JsonRpcMessage> parse_jsonrpc_message(const json::Value& value) {
  const json::Object* obj = value.if_object();
  // A batch is an array, so it has no object view and ends here.
  if (obj == nullptr || obj->empty()) return std::nullopt;
  bool has_id = obj->contains("id");
  if (has_id && (obj->contains("result") || obj->contains("error"))) {
    auto r = serde::from_value<JsonRpcResponse>(value);
    if (!r) return std::nullopt;
    return JsonRpcMessage(std::move(*r));
  }
  // The test is for the key, not its value: {"id":null,"method":"x"} is no notification.
  if (obj->contains("method") && !has_id) {
    auto n = serde::from_value<JsonRpcNotification>(value);
    if (!n) return std::nullopt;
    return JsonRpcMessage(std::move(*n));
  }
  return std::nullopt;
}

json::Value initialize_params() {
  return json::Object{
      {"protocolVersion", std::string(kProtocolVersion)},
      {"capabilities", json::Object{}},
      {"clientInfo",
       json::Object{{"name", std::string(kClientName)}, {"version", std::string(kClientVersion)}}},
  };
}

std::optional<std::string> answer_server_request(const json::Value& value) {
  const json::Object* obj = value.if_object();
  if (obj == nullptr) return std::nullopt;
  const json::Value* id = obj->find("id");
  const json::Value* method = obj->find("method");
  if (id == nullptr || method == nullptr || !method->is_string()) return std::nullopt;
  if (obj->contains("result") || obj->contains("error")) return std::nullopt;
  // An id that is null, fractional or structured gets no answer.
  if (!id->is_string() && !id->is_integer()) return std::nullopt;
  // Frame keys in the usual order: jsonrpc, id, then the outcome.
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  // Dumping the id keeps its JSON form, so 7 stays 7 and "a" keeps its quotes. A ping with id 7
  // yields {"jsonrpc":"2.0","id":7,"result":{}}.
  out += id->dump();
  if (method->as_string() == "ping") {
    out += ",\"result\":{}";
  } else {
    out += ",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}";
  }
  out += '}';
  return out;
}

void check_protocol_version(const JsonRpcResponse& response, std::string_view target,
                            std::string_view prefix) {
  // An error reply without a result has no version to compare, so nothing is logged.
  if (!response.result) return;
  const json::Value* v = response.result->find("protocolVersion");
  if (v == nullptr || !v->is_string()) {
    BRELM_WARN(target, std::string(prefix) + ": initialize response missing protocolVersion");
    return;
  }
  if (v->as_string() != kProtocolVersion) {
    BRELM_WARN(target, std::string(prefix) + ": server negotiated a different protocol version",
               {{"server_version", v->as_string()},
                {"client_version", std::string(kProtocolVersion)}});
  }
}

}  // namespace brelm::mcp_client
