// The tools/list paging and the tools/call result handling that both
// transports share; each passes its own request operation.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "mcp_client/jsonrpc.h"
#include "mcp_client/transport.h"

namespace brelm::mcp_client::internal {

inline constexpr int kMaxToolPages = 1000;

using PageRequest =
    std::function<asio::awaitable<McpResult<JsonRpcResponse>>(std::optional<json::Value>)>;

// Sends tools/list (no params on the first page, {"cursor":...} after) until
// a page has no or an empty nextCursor; more than 1000 pages fail the whole
// listing.
asio::awaitable<McpResult<std::vector<McpToolDef>>> list_tool_pages(PageRequest request);

// The McpToolResult inside a tools/call response.
McpResult<McpToolResult> tool_result_of(McpResult<JsonRpcResponse> response);

}  // namespace brelm::mcp_client::internal
