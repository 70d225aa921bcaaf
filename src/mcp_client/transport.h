// McpTransport: the one interface through which an MCP server is driven,
// whatever carries its messages (a child process over stdin/stdout, or a
// streamable-HTTP endpoint).
//
// An implementation is shared (std::shared_ptr) between the connection
// supervisor and the tool proxies of its server, so every operation may be
// called from any thread while others are under way; each does its own
// locking and keeps the transport alive while it runs. The asynchronous
// operations run on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "mcp_client/error.h"
#include "mcp_client/tools.h"

namespace brelm::mcp_client {

namespace asio = boost::asio;

template <class T>
using McpResult = base::Result<T, McpError>;
using McpStatus = base::Result<void, McpError>;

// The state of one MCP connection. Transports use the first three values;
// the connection layer adds the others, and clients see the words of
// status_str.
enum class ConnectionStatus : std::uint8_t {
  kDisconnected = 0,
  kConnecting = 1,
  kConnected = 2,
  kReconnecting = 3,
  kFailed = 4,
  kNeedsAuth = 5,
};

// "disconnected", "connecting", "connected", "reconnecting", "failed",
// "needs_auth".
std::string_view status_str(ConnectionStatus status);

// Header name to value, ascending by name; names compare as written.
using HeaderMap = std::map<std::string, std::string>;

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // Brings the transport to kConnected: at once when it already is;
  // otherwise kConnecting, start-up and the `initialize` exchange. A
  // failure leaves kConnecting; callers then call disconnect().
  virtual asio::awaitable<McpStatus> connect() = 0;
  // One tools/call with the server's own tool name. A tool's own failure
  // comes back inside the result (is_error).
  virtual asio::awaitable<McpResult<McpToolResult>> call_tool(std::string name,
                                                              json::Value arguments) = 0;
  // Every page of tools/list, following nextCursor (at most 1000 pages).
  virtual asio::awaitable<McpResult<std::vector<McpToolDef>>> list_tools() = 0;
  // Ends the connection and sets kDisconnected. The transports here never
  // fail it; callers treat a failure as non-fatal.
  virtual asio::awaitable<McpStatus> disconnect() = 0;

  // Never waits on I/O.
  virtual ConnectionStatus status() const = 0;
  virtual bool is_alive() const = 0;
  // An active liveness check; by default is_alive() without I/O.
  virtual asio::awaitable<bool> check_alive() { co_return is_alive(); }
  // True once per tools/list_changed notification (however many arrived
  // since the last call): an atomic swap with false.
  virtual bool take_rediscovery_needed() = 0;
};

// Asked by the HTTP transport, at most once per request, for fresh
// authentication headers after a 401; they are laid over the configured
// headers. Implemented by the connection supervisor.
class TransportAuthRefresher {
 public:
  virtual ~TransportAuthRefresher() = default;
  virtual asio::awaitable<McpResult<HeaderMap>> refresh_auth_headers() = 0;
};

}  // namespace brelm::mcp_client
