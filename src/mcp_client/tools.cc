/*
 * Connects the JSON of an MCP server's answers with typed records, and filters listed tools by a
 * configured gate. The two readers leave the field checks to serde and turn its failure into an
 * McpError. tool_gate_filter asks tool_gate_allows about each tool's name, so both give the same
 * verdict.
 */
#include "mcp_client/tools.h"

#include <algorithm>

#include "protocol/naming.h"

namespace brelm::mcp_client {

base::Result<ToolsListResult, McpError> read_tools_list(const json::Value& result) {
  auto r = serde::from_value<ToolsListResult>(result);
  if (!r) return base::Fail(McpError::json_rpc_parse(r.error().display()));
  return std::move(*r);
}

base::Result<McpToolResult, McpError> read_tool_result(const json::Value& result) {
  auto r = serde::from_value<McpToolResult>(result);
  if (!r) return base::Fail(McpError::json_rpc_parse(r.error().display()));
  return std::move(*r);
}

json::Value tool_call_params(std::string_view name, json::Value arguments) {
  return json::Object{{"arguments", std::move(arguments)}, {"name", std::string(name)}};
}

bool tool_gate_allows(const config::McpToolGate& gate, std::string_view name) {
  auto matches = [name](const std::string& pattern) {
    return protocol::code_mode::glob_match(pattern, name);
  };
  // Deny is tested before allow, so with "*" in both lists read_file is dropped.
  if (std::any_of(gate.deny.begin(), gate.deny.end(), matches)) return false;
  if (!gate.allow || gate.allow->empty()) return true;
  return std::any_of(gate.allow->begin(), gate.allow->end(), matches);
}

std::vector<McpToolDef> tool_gate_filter(std::vector<McpToolDef> tools,
                                         const config::McpToolGate& gate) {
  // erase_if keeps the order of the tools that stay.
  std::erase_if(tools, [&](const McpToolDef& t) { return !tool_gate_allows(gate, t.name); });
  return tools;
}

}  // namespace brelm::mcp_client
