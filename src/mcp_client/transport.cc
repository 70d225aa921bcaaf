/*
 * Gathers the pages of a tools/list exchange, unwraps tools/call responses and supplies the texts
 * for connection states and loggable URLs. Paging is independent of the transport: the caller
 * passes in a request function, and the cursor of each page becomes the params of the next
 * request.
 */
#include "mcp_client/transport.h"

#include <fmt/format.h>

#include "mcp_client/internal/calls.h"
#include "mcp_client/url.h"

namespace brelm::mcp_client {

std::string_view status_str(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::kDisconnected: return "disconnected";
    case ConnectionStatus::kConnecting: return "connecting";
    case ConnectionStatus::kConnected: return "connected";
    case ConnectionStatus::kReconnecting: return "reconnecting";
    case ConnectionStatus::kFailed: return "failed";
    case ConnectionStatus::kNeedsAuth: return "needs_auth";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "disconnected";
}

std::string strip_query_and_fragment(std::string_view url) {
  // Without a mark, find returns npos and substr keeps the whole text.
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  return std::string(url);
}

}  // namespace brelm::mcp_client

namespace brelm::mcp_client::internal {

asio::awaitable<McpResult<std::vector<McpToolDef>>> list_tool_pages(PageRequest request) {
  std::vector<McpToolDef> tools;
  std::optional<std::string> cursor;
  for (int page = 1;; ++page) {
    // Pages count from 1, so exactly kMaxToolPages requests may be sent; passing the limit fails
    // the listing and drops the tools gathered so far.
    if (page > kMaxToolPages) {
      co_return base::Fail(McpError::transport(fmt::format(
          "tools/list exceeded {} pages -- server keeps returning nextCursor", kMaxToolPages)));
    }
    std::optional<json::Value> params;
    if (cursor) params = json::Object{{"cursor", *cursor}};
    auto response = co_await request(std::move(params));
    if (!response) co_return base::Fail(std::move(response).error());
    if (!response->result) {
      co_return base::Fail(McpError::transport("tools/list returned no result"));
    }
    auto listed = read_tools_list(*response->result);
    if (!listed) co_return base::Fail(std::move(listed).error());
    for (McpToolDef& t : listed->tools) tools.push_back(std::move(t));
    // An empty cursor ends the listing too; sending it back could loop up to the limit.
    if (!listed->next_cursor || listed->next_cursor->empty()) co_return tools;
    cursor = std::move(listed->next_cursor);
  }
}

McpResult<McpToolResult> tool_result_of(McpResult<JsonRpcResponse> response) {
  if (!response) return base::Fail(std::move(response).error());
  if (!response->result) return base::Fail(McpError::transport("tools/call returned no result"));
  return read_tool_result(*response->result);
}

}  // namespace brelm::mcp_client::internal
