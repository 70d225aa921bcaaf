// The tools/list paging and the tools/call result handling that both
// transports share; each passes its own request operation.
#pragma once

#include <functional>
#include <memory>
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

// Awaits `op` while keeping `keep` (the transport) alive: the operations of
// a shared transport hold it from the moment they are made, so a call that
// is spawned and outlives its caller's handle is safe. Pass a named handle:
// g++ 12 mishandles some converted temporaries bound to coroutine parameters.
template <class T>
asio::awaitable<T> hold([[maybe_unused]] std::shared_ptr<const void> keep, asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// The McpToolResult inside a tools/call response.
McpResult<McpToolResult> tool_result_of(McpResult<JsonRpcResponse> response);

}  // namespace brelm::mcp_client::internal
