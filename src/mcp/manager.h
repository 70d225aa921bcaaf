// McpManager: the MCP servers of one scope (the user's settings, or one
// workspace's approved project servers), one ConnectionSupervisor per
// server name. It brings that set in line with a configuration (removed
// servers stopped, new ones started, changed ones restarted, unchanged
// ones left alone), adds, removes, reconnects and switches single servers,
// runs the OAuth sign-in's start and completion and signs servers out, and
// stops everything on shutdown. Talking to servers is the supervisors'
// work.
//
// Ownership: shared (std::shared_ptr) by the application state or the
// project hub, background tasks and request handlers.
//
// Thread-safety: every member may be called from any task. load_config,
// upsert, remove, reconnect_server and set_enabled run one at a time (an
// async lock of the manager), so two of them never interleave their steps;
// oauth_flow, sign_out, auth_complete, get and list take only the map's
// short lock, so a slow connect never holds up a sign-in or a listing.
// shutdown() does not wait for the async lock: it marks the manager closed
// and stops every server; an operation under way then stops what it
// started and fails with "config error: MCP manager is shut down", as do
// all later ones. No lock is held across a suspension point but the async
// one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/sync.h"
#include "config/mcp.h"
#include "mcp/supervisor.h"

namespace brelm::mcp {

struct McpStatusRow {
  std::string name;
  SupervisorStatus status;
};

// What a client sends to finish an authorization-code sign-in.
struct AuthCompletion {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
  std::string token_url;  // must match the discovered token endpoint
  std::string client_id;
  std::optional<std::string> client_secret;
};

// How many servers of one scope start at the same time.
inline constexpr std::size_t kConcurrentStarts = 8;

class McpManager {
 public:
  // `services.oauth_clients` may be null (see with_oauth_clients).
  explicit McpManager(SupervisorServices services);

  // The token and discovery clients every later supervisor gets; call
  // before the manager is shared.
  McpManager& with_oauth_clients(std::shared_ptr<const OAuthClients> clients);

  const tools::ToolRegistry& registry() const { return services_.registry; }

  // Brings the servers in line with `config`: invalid entries are warned
  // about and left out (a running server of that name stops), servers no
  // longer named stop, new ones start, changed ones (any field differs)
  // restart, equal ones are left as they are. Removals come first; then
  // the servers start side by side, at most kConcurrentStarts at a time,
  // each bounded by its handshake limit (supervisor.h), those with
  // fail_on_startup_error before the others. A supervisor that cannot be
  // built ends the load with its error before anything starts. A start
  // that fails with fail_on_startup_error is an error naming its server
  // (logged, kept for failed_required_starts, and the load's result once
  // the other servers have started too: one server's failure is not the
  // others'), the failed server stopped and left out; other start
  // failures are warned about and the server stays listed.
  boost::asio::awaitable<mcp_client::McpStatus> load_config(config::McpConfig config);
  // The servers marked fail_on_startup_error whose latest start by
  // load_config failed: name and why (sanitized), by name.
  std::vector<std::pair<std::string, std::string>> failed_required_starts() const;
  // Adds or replaces one server; it is listed before its start. A failed
  // start is returned only with fail_on_startup_error (the server stays).
  boost::asio::awaitable<mcp_client::McpStatus> upsert(std::string name,
                                                      config::McpServerConfig entry);
  boost::asio::awaitable<mcp_client::McpStatus> remove(std::string name);
  // Stop, attempt counter to 0, start: the start's outcome.
  boost::asio::awaitable<mcp_client::McpStatus> reconnect_server(std::string name);
  // Restarts the server with `enabled` changed; nothing when it has it.
  boost::asio::awaitable<mcp_client::McpStatus> set_enabled(std::string name, bool enabled);

  // The sign-in a server needs now, with the last 401's resource-metadata
  // URL; an auth error when its strategy resolves to something else.
  boost::asio::awaitable<mcp_client::McpResult<OAuthFlowConfig>> oauth_flow(std::string name);
  // Deletes the server's stored tokens; the server is not restarted.
  boost::asio::awaitable<mcp_client::McpStatus> sign_out(std::string name);
  // Exchanges the code at the server's discovered token endpoint (the
  // supplied token_url must name it, letter case and trailing "/" aside)
  // and stores the tokens bound to the server's url. Needs OAuth clients
  // and an HTTP server; does not reconnect.
  boost::asio::awaitable<mcp_client::McpStatus> auth_complete(std::string name,
                                                             AuthCompletion completion);

  // Stops every server and closes the manager for good.
  boost::asio::awaitable<void> shutdown();

  std::shared_ptr<ConnectionSupervisor> get(std::string_view name) const;
  // Every server's status, in ascending byte order of the names.
  std::vector<McpStatusRow> list() const;

 private:
  boost::asio::awaitable<mcp_client::McpStatus> upsert_locked(std::string name,
                                                             config::McpServerConfig entry);
  // One server load_config starts: its entry, its supervisor (built), and
  // whether it replaces a running one.
  struct Start {
    std::string name;
    config::McpServerConfig entry;
    std::shared_ptr<ConnectionSupervisor> supervisor;
    bool restart = false;
  };
  // Starts `sup` for load_config (the running one of its name stopped
  // first on a restart); inserts it unless the start failed fatally.
  boost::asio::awaitable<mcp_client::McpStatus> start_built(std::string name,
                                                           config::McpServerConfig entry,
                                                           std::shared_ptr<ConnectionSupervisor> sup,
                                                           bool restart);
  // start_built once `gate` lets it; the fatal failure, if any.
  boost::asio::awaitable<std::optional<mcp_client::McpError>> start_gated(
      std::shared_ptr<async::Semaphore> gate, std::string name, config::McpServerConfig entry,
      std::shared_ptr<ConnectionSupervisor> sup, bool restart);
  // Starts them all side by side; the first fatal failure in name order.
  boost::asio::awaitable<mcp_client::McpStatus> start_all(std::vector<Start> starts);
  std::shared_ptr<ConnectionSupervisor> take(const std::string& name);
  // After a start: when shutdown came meanwhile, stops `started`, takes it
  // out of the map and gives the shut-down error.
  boost::asio::awaitable<std::optional<mcp_client::McpError>> closed_after_start(
      const std::string& name, std::shared_ptr<ConnectionSupervisor> started);
  bool closed() const { return closed_.load(); }

  SupervisorServices services_;
  async::Mutex op_lock_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // guards supervisors_ and failed_required_
  std::map<std::string, std::shared_ptr<ConnectionSupervisor>, std::less<>> supervisors_;
  std::map<std::string, std::string, std::less<>> failed_required_;
};

// "MCP manager is shut down", as a config error.
mcp_client::McpError manager_shut_down();

}  // namespace brelm::mcp
