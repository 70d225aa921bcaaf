// WorkspaceProjectMcp: the MCP servers that workspaces declare in their
// project file (<workspace>/.ylorn/mcp.yaml), run only once the user has
// approved each entry's exact hash, and offered only to the sessions of
// that workspace.
//
// Per workspace with a live session the hub keeps one McpManager whose
// tools go into a registry of its own (never the application's), the
// servers still awaiting approval (with the hash to approve) and the count
// of attached sessions. The first attachment creates the manager and
// starts the approved servers; the last release shuts them down. Paths are
// keyed by settings::normalize_workspace.
//
// Ownership: shared (std::shared_ptr, create()) by the application state,
// session handlers, administration methods and the turn machine (as its
// ProjectToolSource).
//
// Thread-safety: every member may be called from any thread. The entries
// map sits behind one short mutex, never held across a suspension point;
// converges of one workspace queue on that workspace's async lock. Lock
// order: the entries lock, then a manager's map lock or an entry's pending
// lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/opened_file.h"
#include "async/runtime.h"
#include "async/sync.h"
#include "async/task.h"
#include "mcp/manager.h"
#include "settings/approvals.h"
#include "tools/project_layer.h"

namespace brelm::mcp {

using PendingServers = std::map<std::string, settings::PendingProjectServer>;

struct HubServices {
  std::shared_ptr<cred::CredentialStore> credentials;  // never null
  boost::asio::any_io_executor executor;  // converges, disposals and the managers' servers
  async::BlockingPool* blocking = nullptr;  // project file reads and approval writes; outlives the hub
  std::shared_ptr<async::Timer> timer = async::real_timer();
  // Places no project file is read from, wherever it links (the user's
  // credential locations, the agent's own files); null: none.
  std::shared_ptr<const base::PlaceSet> sensitive = nullptr;
};

class WorkspaceProjectMcp final : public tools::ProjectToolSource,
                                  public std::enable_shared_from_this<WorkspaceProjectMcp> {
 public:
  // An empty approval set in memory, no OAuth clients, no workspaces.
  static std::shared_ptr<WorkspaceProjectMcp> create(HubServices services);
  // Call both before the hub is shared.
  WorkspaceProjectMcp& with_oauth_clients(std::shared_ptr<const OAuthClients> clients);
  WorkspaceProjectMcp& with_approvals(std::shared_ptr<settings::ProjectApprovals> approvals);

  // A manager of its own registry, the hub's store and OAuth clients.
  std::shared_ptr<McpManager> new_manager() const;

  // The workspace's manager, attached once more. A new workspace's servers
  // start in the background (the manager may still be empty); never waits.
  std::shared_ptr<McpManager> ensure_detached(const std::filesystem::path& workspace);
  // The same, but a new workspace is converged first and attached only
  // when that succeeded.
  boost::asio::awaitable<mcp_client::McpResult<std::shared_ptr<McpManager>>> ensure(
      std::filesystem::path workspace);
  // Drops one attachment; the last stops the workspace's servers (after its
  // first converge has ended).
  boost::asio::awaitable<void> release(std::filesystem::path workspace);

  // Reads the project file again and brings the servers in line with it.
  boost::asio::awaitable<mcp_client::McpStatus> reload(std::filesystem::path workspace);
  // reload() for every live workspace, in key order; failures are logged.
  boost::asio::awaitable<void> reload_all();
  // Records the approval of `name` with exactly the pending `hash`, then
  // reloads the workspace.
  boost::asio::awaitable<mcp_client::McpStatus> approve_pending(std::filesystem::path workspace,
                                                               std::string name,
                                                               std::string hash);

  std::shared_ptr<McpManager> manager(const std::filesystem::path& workspace) const;
  // The servers awaiting approval; empty without a live hub.
  PendingServers pending(const std::filesystem::path& workspace) const;
  // The first workspace (by key) whose manager has a server of that name.
  std::optional<std::string> owning_workspace(std::string_view server) const;
  // The workspace's project tools so far, in registration order.
  tools::ProjectLayerView session_layer(const std::filesystem::path& workspace) override;

  // Stops every workspace's servers, aborting converges under way. The hub
  // stays usable.
  boost::asio::awaitable<void> shutdown_all();

 private:
  struct Pending {
    std::mutex mu;
    PendingServers servers;
  };
  struct Entry {
    std::string workspace;  // as its first caller gave it
    std::shared_ptr<McpManager> manager;
    std::shared_ptr<Pending> pending;
    std::shared_ptr<async::Mutex> lock;
    std::uint64_t holders = 0;
    std::optional<async::JoinHandle<void>> task;  // set by ensure_detached
  };
  struct Converge {
    std::shared_ptr<settings::ProjectApprovals> approvals;
    async::BlockingPool* blocking;
    std::shared_ptr<const base::PlaceSet> sensitive;
  };

  explicit WorkspaceProjectMcp(HubServices services);
  static boost::asio::awaitable<mcp_client::McpStatus> converge(Converge with,
                                                               std::string workspace,
                                                               std::shared_ptr<McpManager> manager,
                                                               std::shared_ptr<Pending> pending);
  // Attaches to the entry of `key` when there is one; otherwise inserts
  // `fresh` (emptying it), when given. Nothing to attach to: nullptr.
  std::shared_ptr<McpManager> attach(const std::string& key, std::optional<Entry>& fresh);
  // Shuts `manager` down once `task` (if any) has ended, in the background.
  void dispose_later(std::optional<async::JoinHandle<void>> task,
                     std::shared_ptr<McpManager> manager);
  Converge converge_with() const { return {approvals_, services_.blocking, services_.sensitive}; }

  HubServices services_;
  std::shared_ptr<const OAuthClients> oauth_clients_;
  std::shared_ptr<settings::ProjectApprovals> approvals_;
  mutable std::mutex mu_;  // guards entries_
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace brelm::mcp
