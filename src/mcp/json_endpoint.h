// What the OAuth endpoints' clients share: an HTTP client bounded in time,
// and the reading of a JSON answer into a value or an auth error whose
// texts start with the caller's prefix ("discovery", "token exchange").
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "http/client.h"
#include "json/value.h"
#include "mcp_client/transport.h"

namespace brelm::mcp::detail {

mcp_client::McpResult<std::shared_ptr<http::Client>> bounded_client(
    boost::asio::any_io_executor executor, const http::TlsTrust& tls,
    std::chrono::milliseconds timeout, std::string_view prefix,
    http::RedirectPolicy redirect_policy = {});

// "<prefix> failed: HTTP <status> <reason>: <body>" outside 2xx; a body
// that could not be read "<prefix> <unreadable>: ..."; not JSON
// "<prefix> parse error: ...".
mcp_client::McpResult<json::Value> json_answer(int status,
                                               const base::Result<std::string, http::HttpError>& body,
                                               std::string_view prefix,
                                               std::string_view unreadable);

}  // namespace brelm::mcp::detail
