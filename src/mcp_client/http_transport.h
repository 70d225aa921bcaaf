// StreamableHttpTransport: an MCP server that is an HTTP endpoint. Every
// JSON-RPC request is one POST to the server's URL, answered by a JSON body
// or by a stream of server-sent events in which the reply arrives among
// notifications; a session id the server hands out ("mcp-session-id") is
// sent back on every later request and ended with a DELETE on disconnect.
//
// Limits: the request time-out bounds the response headers of each request
// and each body chunk; initialize and tools/list exchanges are bounded as a
// whole by it too (a server sending keep-alives cannot hold them open),
// while a tools/call is bounded by its caller. A time-out of 0 expires at
// once. Bodies, unfinished event-stream lines and one event's data are
// capped at 4 MiB. An event stream is read with the program's one event
// reader (http/sse.h): an event's data, its "data:" lines joined by line
// feeds, is one JSON-RPC message.
//
// After a 401 the transport asks its TransportAuthRefresher, once per
// request, for fresh headers and repeats the request; without one the call
// fails with the authentication-expired error carrying the server's
// challenge. A request from the server inside an event stream (ping, ...)
// is answered with its own POST, bounded by the request time-out.
//
// Thread-safe: share it through std::shared_ptr (create() returns one); the
// operations run in the caller's coroutine and may overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "http/client.h"
#include "mcp_client/jsonrpc.h"
#include "mcp_client/transport.h"

namespace brelm::mcp_client {

namespace http_transport {

inline constexpr std::size_t kBodyLimit = 4194304;
inline constexpr std::size_t kErrorBodyChars = 500;

// Fixed waits of the session operations (tests shorten them).
struct Limits {
  std::chrono::milliseconds ping{3000};
  std::chrono::milliseconds session_delete{10000};
};

// The reply of a JSON body: parsed, classified and matched to `expected_id`.
McpResult<JsonRpcResponse> parse_direct_response(std::string_view body, std::uint64_t expected_id);

// Every "www-authenticate" value made only of visible ASCII and tabs,
// joined with ", "; nothing when none is left.
std::optional<std::string> read_www_authenticate(const http::Headers& headers);

// The first `limit` characters of `text`, then "..." when it was longer.
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace http_transport

class StreamableHttpTransport final
    : public McpTransport,
      public std::enable_shared_from_this<StreamableHttpTransport> {
 public:
  // Does no I/O. `headers` go with every request (configured plus prepared
  // authentication); any of them may carry a credential, so a redirect to
  // another origin carries none of them. Redirects are returned as they
  // are unless `redirect_policy` follows them. Fails only when no HTTP
  // client can be built at all.
  static McpResult<std::shared_ptr<StreamableHttpTransport>> create(
      boost::asio::any_io_executor executor, std::string url, HeaderMap headers,
      std::chrono::nanoseconds timeout, http_transport::Limits limits = {},
      http::RedirectPolicy redirect_policy = {});

  // Installs the refresher asked after a 401, and the headers its answers
  // are laid over (the configured ones, without authentication).
  void set_auth_refresher(std::shared_ptr<TransportAuthRefresher> refresher,
                          HeaderMap base_headers);

  asio::awaitable<McpStatus> connect() override;
  asio::awaitable<McpResult<McpToolResult>> call_tool(std::string name,
                                                      json::Value arguments) override;
  asio::awaitable<McpResult<std::vector<McpToolDef>>> list_tools() override;
  // Ends the session with a DELETE when one is held; never fails.
  asio::awaitable<McpStatus> disconnect() override;
  ConnectionStatus status() const override;
  bool is_alive() const override;
  // A ping (at most 3 s) when connected; an error answer still counts as alive.
  asio::awaitable<bool> check_alive() override;
  bool take_rediscovery_needed() override;

  // One request/reply exchange with the reply whose `error` is absent.
  // `whole` bounds the exchange as a whole, besides the per-wait time-out.
  asio::awaitable<McpResult<JsonRpcResponse>> send_request(
      std::string method, std::optional<json::Value> params,
      std::optional<std::chrono::nanoseconds> whole = std::nullopt);

  // The configured headers that can be sent: invalid names or values are
  // left out; of names equal but for case the later one wins.
  std::vector<http::Header> build_headers() const;

  std::optional<std::string> session_id() const;

 private:
  asio::awaitable<McpResult<McpToolResult>> call_tool_impl(std::string name,
                                                           json::Value arguments);
  asio::awaitable<McpStatus> connect_impl();
  asio::awaitable<McpResult<std::vector<McpToolDef>>> list_tools_impl();
  asio::awaitable<McpStatus> disconnect_impl();
  asio::awaitable<bool> check_alive_impl();
  StreamableHttpTransport() = default;
  asio::awaitable<McpStatus> try_refresh_auth(std::optional<std::string> challenge);
  asio::awaitable<McpResult<JsonRpcResponse>> read_sse_response(http::Response& response,
                                                                std::uint64_t id);
  // One message of an event stream: the reply to `id`, or nothing (a
  // notification taken, a server request answered in the background,
  // anything else passed over).
  std::optional<JsonRpcResponse> take_event_message(const json::Value& value, std::uint64_t id);
  // Detached: holds the transport through its parameter from the start.
  static asio::awaitable<void> post_answer(std::shared_ptr<StreamableHttpTransport> self,
                                           std::string answer);
  http::Timeouts waits(std::optional<std::chrono::nanoseconds> whole) const;

  std::vector<http::Header> post_headers() const;
  // The names of the configured and authentication headers.
  std::vector<std::string> credential_names() const;

  boost::asio::any_io_executor executor_;
  std::string url_;
  std::chrono::nanoseconds timeout_{0};
  http_transport::Limits limits_;
  std::shared_ptr<http::Client> client_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<bool> rediscovery_needed_{false};

  mutable std::mutex mu_;  // guards the fields below; never held across a wait
  HeaderMap headers_;
  std::optional<std::string> session_id_;
  HeaderMap base_headers_;
  std::shared_ptr<TransportAuthRefresher> auth_refresher_;
  ConnectionStatus status_ = ConnectionStatus::kDisconnected;
};

}  // namespace brelm::mcp_client
