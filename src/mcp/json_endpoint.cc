#include "mcp/json_endpoint.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "http/headers.h"

namespace brelm::mcp::detail {

using mcp_client::McpError;

mcp_client::McpResult<std::shared_ptr<http::Client>> bounded_client(
    boost::asio::any_io_executor executor, const http::TlsTrust& tls,
    std::chrono::milliseconds timeout, std::string_view prefix,
    http::RedirectPolicy redirect_policy) {
  http::ClientOptions co;
  co.tls = tls;
  co.timeouts.request = timeout;
  co.redirect_policy = std::move(redirect_policy);
  auto client = http::Client::create(std::move(executor), std::move(co));
  if (!client) {
    return base::Fail(
        McpError::auth(fmt::format("{} HTTP error: {}", prefix, client.error().message)));
  }
  return std::move(*client);
}

mcp_client::McpResult<json::Value> json_answer(int status,
                                               const base::Result<std::string, http::HttpError>& body,
                                               std::string_view prefix,
                                               std::string_view unreadable) {
  if (status < 200 || status > 299) {
    const std::string shown = body ? base::utf8_lossy(*body) : std::string();
    return base::Fail(McpError::auth(fmt::format("{} failed: HTTP {} {}: {}", prefix, status,
                                                 http::canonical_reason(status), shown)));
  }
  if (!body) {
    return base::Fail(
        McpError::auth(fmt::format("{} {}: {}", prefix, unreadable, body.error().message)));
  }
  auto value = json::Value::parse(*body);
  if (!value) {
    return base::Fail(
        McpError::auth(fmt::format("{} parse error: {}", prefix, value.error().to_string())));
  }
  return std::move(*value);
}

}  // namespace brelm::mcp::detail
