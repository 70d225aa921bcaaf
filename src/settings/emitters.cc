#include "settings/emitters.h"

#include <string_view>
#include <utility>
#include <variant>

#include "base/hash.h"
#include "serde/serde.h"
#include "yaml/emitter.h"

namespace brelm::settings {

namespace {

yaml::Value string_list(const std::vector<std::string>& items) {
  yaml::Sequence seq;
  seq.reserve(items.size());
  for (const auto& s : items) seq.emplace_back(s);
  return yaml::Value(std::move(seq));
}

}  // namespace

yaml::Value write_yaml_string_map(const std::map<std::string, std::string>& map) {
  yaml::Mapping m;
  m.entries().reserve(map.size());
  // std::map iterates in ascending byte order already; keys are unique, so
  // appending without a lookup is safe.
  for (const auto& [k, v] : map) m.entries().emplace_back(yaml::Value(k), yaml::Value(v));
  return yaml::Value(std::move(m));
}

yaml::Value write_reconnect_config(const config::ReconnectConfig& reconnect) {
  return serde::to_yaml(reconnect);
}

std::optional<yaml::Value> write_mcp_tool_gate(const config::McpToolGate& gate) {
  // The declared record writes `deny` always; the file carries it only when
  // it holds a pattern, and leaves the whole key out for an open gate.
  if (!gate.allow && gate.deny.empty()) return std::nullopt;
  yaml::Mapping m;
  if (gate.allow) m.insert("allow", string_list(*gate.allow));
  if (!gate.deny.empty()) m.insert("deny", string_list(gate.deny));
  return yaml::Value(std::move(m));
}

yaml::Value write_mcp_auth(const config::McpAuth& auth) { return serde::to_yaml(auth); }

yaml::Value write_mcp_server_config(const config::McpServerConfig& entry) {
  // Written by hand at the top level: the record keeps the common fields
  // after the transport's own, while the file puts them first.
  const config::McpCommonConfig& common = entry.common();
  yaml::Mapping m;
  m.insert("transport", entry.is_stdio() ? "stdio" : "streamable-http");
  m.insert("enabled", common.enabled);
  m.insert("tool_call_timeout_ms", common.tool_call_timeout_ms);
  m.insert("fail_on_startup_error", common.fail_on_startup_error);
  m.insert("reconnect", write_reconnect_config(common.reconnect));
  if (auto tools = write_mcp_tool_gate(common.tools)) m.insert("tools", std::move(*tools));
  if (common.auth) m.insert("auth", write_mcp_auth(*common.auth));
  if (const auto* stdio = std::get_if<config::McpStdioConfig>(&entry.value)) {
    m.insert("command", stdio->command);
    m.insert("args", string_list(stdio->args));
    if (stdio->cwd) m.insert("cwd", *stdio->cwd);
    if (!stdio->env.empty()) m.insert("env", write_yaml_string_map(stdio->env));
  } else {
    const auto& http = std::get<config::McpHttpConfig>(entry.value);
    m.insert("url", http.url);
    if (!http.headers.empty()) m.insert("headers", write_yaml_string_map(http.headers));
  }
  return yaml::Value(std::move(m));
}

yaml::Value write_provider_profile(const config::ProviderProfile& profile) {
  return serde::to_yaml(profile);
}

yaml::Value write_model_selection(const config::ModelSelection& selection) {
  return serde::to_yaml(selection);
}

yaml::Result<std::string> write_settings_yaml(const yaml::Value& document) {
  return yaml::emit(document);
}

yaml::Result<std::string> mcp_entry_canonical_text(const config::McpServerConfig& entry) {
  return yaml::emit(write_mcp_server_config(entry));
}

std::string entry_hash(const config::McpServerConfig& entry) {
  auto text = mcp_entry_canonical_text(entry);
  return base::sha256_hex(text ? std::string_view(*text) : std::string_view());
}

}  // namespace brelm::settings
