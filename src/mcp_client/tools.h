// Tools as MCP servers list and answer them, and the tool gate that decides
// which listed tools the system takes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/mcp.h"
#include "json/value.h"
#include "mcp_client/error.h"
#include "serde/serde.h"

namespace brelm::mcp_client {

// One listed tool. Keys other than these three are ignored.
struct McpToolDef {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> input_schema;  // "inputSchema", kept as sent
  friend bool operator==(const McpToolDef&, const McpToolDef&) = default;
};

// The result of one tools/list page; a missing or empty cursor ends paging.
struct ToolsListResult {
  std::vector<McpToolDef> tools;
  std::optional<std::string> next_cursor;  // "nextCursor"
};

// The result of tools/call. A tool that fails on its own reports it here
// (`is_error`), inside a successful call.
struct McpToolResult {
  std::vector<json::Value> content;               // items kept raw
  std::optional<json::Value> structured_content;  // "structuredContent"
  bool is_error = false;                          // "isError"; null refused
  friend bool operator==(const McpToolResult&, const McpToolResult&) = default;
};

// Readers of a response's `result`; a failure is the json-rpc parse error
// carrying the reader's message ("missing field `content`").
base::Result<ToolsListResult, McpError> read_tools_list(const json::Value& result);
base::Result<McpToolResult, McpError> read_tool_result(const json::Value& result);

// The params of a tools/call request: {"arguments":..., "name":...}.
json::Value tool_call_params(std::string_view name, json::Value arguments);

// Whether the gate lets the tool named `name` (the server's own name)
// through: a matching `deny` pattern drops it; otherwise an absent or empty
// `allow` keeps it, and a non-empty one keeps only what one pattern matches.
// Patterns use `*` as their only wildcard.
bool tool_gate_allows(const config::McpToolGate& gate, std::string_view name);

// The listed tools the gate keeps, in listing order.
std::vector<McpToolDef> tool_gate_filter(std::vector<McpToolDef> tools,
                                         const config::McpToolGate& gate);

}  // namespace brelm::mcp_client

namespace brelm::serde {

template <>
struct Describe<mcp_client::McpToolDef> {
  using T = mcp_client::McpToolDef;
  static constexpr RecordOpts record{.name = "McpToolDef", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("name", &T::name),
      field("description", &T::description),
      field("inputSchema", &T::input_schema),
  };
};

template <>
struct Describe<mcp_client::ToolsListResult> {
  using T = mcp_client::ToolsListResult;
  static constexpr RecordOpts record{.name = "ToolsListResult", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("tools", &T::tools).defaulted(),
      field("nextCursor", &T::next_cursor),
  };
};

template <>
struct Describe<mcp_client::McpToolResult> {
  using T = mcp_client::McpToolResult;
  static constexpr RecordOpts record{.name = "McpToolResult", .short_array_absent = true};
  static constexpr auto fields = serde::Fields{
      field("content", &T::content),
      field("structuredContent", &T::structured_content),
      field("isError", &T::is_error).defaulted(),
  };
};

}  // namespace brelm::serde
