// The YAML forms in which the settings writer stores entries, and the
// canonical text of an MCP entry behind its approval hash.
//
// Each writer turns one record into a `yaml::Value` whose keys and values
// are exactly what lands in the file, in the order they land there. Absent
// optional fields leave no key (never a null); string maps come out in
// ascending byte order of their keys; lists keep their order. Every form
// here is one the readers in config/ accept, so a written entry reads back
// to the record it came from.
//
// MCP server entry: `transport` ("stdio" or "streamable-http"), then the
// common keys `enabled`, `tool_call_timeout_ms`, `fail_on_startup_error`,
// `reconnect` (all four keys), `tools` (only when the gate has an allow
// list, even an empty one, or deny patterns), `auth` (when set), then
// `command`, `args` (always), `cwd` (when set), `env` (when not empty) for
// stdio, or `url`, `headers` (when not empty) for streamable HTTP.
//
// The canonical text of an entry is the YAML emitter's text of that
// mapping (yaml/emitter.h), which is byte-stable; changing the layout of
// either invalidates every recorded project approval.
//
// All functions are pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/llm.h"
#include "config/mcp.h"
#include "yaml/error.h"
#include "yaml/value.h"

namespace brelm::settings {

// A sorted text map as a mapping in the map's (ascending byte) order.
yaml::Value write_yaml_string_map(const std::map<std::string, std::string>& map);

// `reconnect`, `tools` and `auth` values of an MCP entry.
yaml::Value write_reconnect_config(const config::ReconnectConfig& reconnect);
// None when the gate has neither an allow list nor a deny pattern.
std::optional<yaml::Value> write_mcp_tool_gate(const config::McpToolGate& gate);
yaml::Value write_mcp_auth(const config::McpAuth& auth);

// One `mcp.servers` entry (the server's name is the caller's key).
yaml::Value write_mcp_server_config(const config::McpServerConfig& entry);

// One `llm.providers` item; keys in the record's declared order, only the
// fields the profile sets (`id` always).
yaml::Value write_provider_profile(const config::ProviderProfile& profile);

// The value of `llm.default`: `provider`, `model`, then `reasoning_effort`
// only when the selection has one.
yaml::Value write_model_selection(const config::ModelSelection& selection);

// The whole settings document as text (one document, block style).
yaml::Result<std::string> write_settings_yaml(const yaml::Value& document);

// The canonical YAML text of an MCP entry: the emitter's text of
// write_mcp_server_config(entry).
yaml::Result<std::string> mcp_entry_canonical_text(const config::McpServerConfig& entry);

// 64 lower-case hexadecimal digits: SHA-256 of the canonical text (of the
// empty text should the emitter ever refuse the entry).
std::string entry_hash(const config::McpServerConfig& entry);

}  // namespace brelm::settings
