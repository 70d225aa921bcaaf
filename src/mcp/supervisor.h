// ConnectionSupervisor: the connection to one configured MCP server. It
// prepares the server's authentication, builds the transport (a stdio
// child or a streamable-HTTP endpoint), connects (the handshake bounded by
// handshake_limit, its time-out named as the handshake's), lists the
// server's tools (bounded alike)
// and registers one McpTool per usable tool in the scope's registry (each
// calls through the supervisor's connection of the moment, so a proxy
// taken before a reconnect reaches the new one); then a background task
// checks every 5 seconds that the connection lives, re-discovers tools
// after tools/list_changed, and reconnects with a growing delay until the
// entry's attempt limit, when it gives up and removes the tools.
//
// A server that answers a connect with HTTP 401 parks in needs_auth and
// remembers the resource-metadata URL of the challenge for the sign-in
// flow; nothing but stop() and a new start() leaves that state. For HTTP
// servers the supervisor is the transport's auth refresher.
//
// Ownership: shared (std::shared_ptr) by its manager, its task and, for
// HTTP servers, its transport. stop() breaks those links: it aborts the
// task and waits until it has ended, removes the tools and drops the
// transport.
//
// Thread-safety: every member may be called from any thread. The fields sit
// behind one small mutex that is never held across a suspension point, so
// status() is consistent per field, not as a whole. start() and stop() are
// serialised by the caller (the manager); a stop() that overtakes a connect
// attempt still wins: the attempt keeps neither transport nor tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task.h"
#include "async/timer.h"
#include "config/mcp.h"
#include "mcp/auth_strategy.h"
#include "mcp_client/transport.h"
#include "protocol/credentials.h"
#include "tools/registry.h"

namespace brelm::mcp {

using mcp_client::ConnectionStatus;

// What every supervisor of one scope shares.
struct SupervisorServices {
  std::shared_ptr<cred::CredentialStore> credentials;  // never null
  tools::ToolRegistry registry;                        // where the proxies go
  std::shared_ptr<const OAuthClients> oauth_clients;   // null: no OAuth servers
  boost::asio::any_io_executor executor;  // supervisor tasks and transport tasks
  std::shared_ptr<async::Timer> timer = async::real_timer();  // waits and deadlines
};

struct SupervisorStatus {
  std::string transport;  // "stdio" or "streamable-http"
  std::vector<std::string> tools;
  std::optional<std::string> last_error;  // sanitised
  std::size_t tool_count = 0;
  std::uint32_t reconnect_attempts = 0;
  bool enabled = true;
  ConnectionStatus status = ConnectionStatus::kDisconnected;
};

// The pause between liveness checks.
inline constexpr std::chrono::seconds kLivenessInterval{5};

// The longest a server's handshake (initialize) may take, and so may each
// listing of its tools; a server's shorter tool-call time-out bounds both
// instead. A server that never answers holds up no one waiting for the
// servers to start (a headless run's prompt) past this.
inline constexpr std::chrono::seconds kHandshakeLimit{30};
// The handshake's and the tool listings' limit under `tool_call_timeout_ms`.
std::chrono::nanoseconds handshake_limit(std::uint64_t tool_call_timeout_ms);

// The wait before reconnect attempt `attempt` (1, 2, ...): `initial_ms`
// doubled per earlier attempt, at most `max_ms`; saturates instead of
// overflowing.
std::uint64_t backoff_delay_ms(std::uint64_t initial_ms, std::uint64_t max_ms,
                               std::uint32_t attempt);

// `url` with `params` added as query items, in ascending key order, names
// and values percent-encoded; a query the url already has stays first, and
// a bare "?" gives no empty item. No params: `url` unchanged.
std::string url_with_query(std::string_view url, const TextMap& params);

class ConnectionSupervisor final : public mcp_client::TransportAuthRefresher,
                                   public std::enable_shared_from_this<ConnectionSupervisor> {
 public:
  // Fails only when the entry's auth strategy cannot be built.
  static mcp_client::McpResult<std::shared_ptr<ConnectionSupervisor>> create(
      std::string name, config::McpServerConfig entry, SupervisorServices services);
  ~ConnectionSupervisor() override;

  // A disabled entry: nothing (logged). Otherwise one connect attempt, then
  // the background task when the entry reconnects; the attempt's outcome is
  // returned. A failure without reconnecting leaves the state failed
  // (needs_auth stays).
  boost::asio::awaitable<mcp_client::McpStatus> start();
  // Aborts the task and waits for its end (an operation of the task that
  // ignores cancellation is waited for until its own time limit), removes
  // the tools, disconnects and ends disconnected. Never fails. Keeps the
  // attempt counter and the resource-metadata hint.
  boost::asio::awaitable<mcp_client::McpStatus> stop();

  SupervisorStatus status() const;
  std::optional<std::string> resource_metadata_hint() const;
  // Fresh headers after a 401: the strategy's headers, or an auth error
  // naming what it gave instead ("... (resolved: OAuthFlow)").
  boost::asio::awaitable<mcp_client::McpResult<mcp_client::HeaderMap>> refresh_auth_headers()
      override;

  const std::string& name() const { return name_; }
  const config::McpServerConfig& config() const { return config_; }
  const McpAuthStrategy& auth() const { return *auth_; }
  const std::shared_ptr<cred::CredentialStore>& credentials() const {
    return services_.credentials;
  }
  void reset_reconnect_attempts();
  // The connected transport, if any.
  std::shared_ptr<mcp_client::McpTransport> transport() const;

 private:
  ConnectionSupervisor(std::string name, config::McpServerConfig entry,
                       SupervisorServices services, std::shared_ptr<const McpAuthStrategy> auth);

  // One connect attempt of `epoch`: records its failure (sanitised) or its
  // success.
  boost::asio::awaitable<mcp_client::McpStatus> connect_and_discover();
  boost::asio::awaitable<mcp_client::McpStatus> connect_and_discover_inner(std::uint64_t epoch);
  mcp_client::McpResult<std::shared_ptr<mcp_client::McpTransport>> build_transport(
      const PreparedAuth& prepared);
  boost::asio::awaitable<mcp_client::McpStatus> discover_and_register(
      std::shared_ptr<mcp_client::McpTransport> transport, std::uint64_t epoch);
  boost::asio::awaitable<void> disconnect_transport(
      std::shared_ptr<mcp_client::McpTransport> transport, std::string_view why);
  void unregister_tools();
  // Starts the task of `epoch`, unless a stop() came after it began.
  void spawn_supervisor_task(std::uint64_t epoch);
  static boost::asio::awaitable<void> supervisor_loop(std::shared_ptr<ConnectionSupervisor> self,
                                                      config::ReconnectConfig policy,
                                                      std::uint64_t epoch);
  // Sets the state when no stop() came after `epoch` began.
  void set_state(std::uint64_t epoch, ConnectionStatus state);
  std::uint64_t epoch() const;

  const std::string name_;
  const config::McpServerConfig config_;
  SupervisorServices services_;
  const std::shared_ptr<const McpAuthStrategy> auth_;

  mutable std::mutex mu_;  // guards every field below; never held across a wait
  std::uint64_t epoch_ = 0;  // counts stop() calls: attempts of an older epoch keep nothing
  std::vector<tools::Disposer> disposers_;
  std::vector<std::string> tool_names_;
  std::shared_ptr<mcp_client::McpTransport> transport_;
  std::uint32_t reconnect_attempts_ = 0;
  std::optional<std::string> last_error_;
  std::optional<base::SteadyTime> connected_at_;
  std::optional<std::string> resource_metadata_hint_;
  async::JoinHandle<void> task_;
  ConnectionStatus state_ = ConnectionStatus::kDisconnected;
};

}  // namespace brelm::mcp
