/*
 * Keeps one McpManager per workspace, shared by counted holders, and feeds it the approved servers
 * of that workspace's project file. Converging reads the file on the blocking pool, splits its
 * servers by approval, publishes the unapproved ones as pending and hands the rest to the manager.
 * Entries are keyed by the normalized workspace path and guarded by mu_, which is released before
 * any suspension; handles are copied or moved out first. A per-entry async lock keeps converges of
 * a listed hub from overlapping. The last release, or shutdown_all, stops a manager.
 */
#include "mcp/project_hub.h"

#include <fmt/format.h>

#include "base/json_string.h"
#include "log/log.h"
#include "mcp/redact.h"
#include "settings/project_mcp.h"

namespace brelm::mcp {
namespace {

using mcp_client::McpError;
using mcp_client::McpResult;
using mcp_client::McpStatus;
template <class T>
using Async = boost::asio::awaitable<T>;

constexpr std::string_view kTarget = "mcp_client::workspace_hub";

// What approves one pending entry, for the warning that names it: the line
// of the approvals file (YAML: the workspace's key, then `name: hash`), or
// the RPC method a client of the server calls.
std::string how_to_approve(const settings::ProjectApprovals& approvals,
                           const std::filesystem::path& workspace, const std::string& name,
                           const std::string& hash) {
  const std::string rpc = "call mcp/approve-project from a client of `brelm serve`";
  if (!approvals.approvals_path()) return rpc;
  // Quoted as JSON strings, which YAML reads as double-quoted scalars.
  std::string key, line;
  // Quoting matters because names come from the project file: a server called a: b becomes "a: b":
  // "<hash>", one YAML key, where the bare text would be read as a nested mapping.
  base::append_json_string(key, settings::normalize_workspace(workspace));
  base::append_json_string(line, name);
  line += ": ";
  base::append_json_string(line, hash);
  return "add `" + line + "` under `" + key + ":` in " + approvals.approvals_path()->string() +
         ", or " + rpc;
}

}  // namespace

WorkspaceProjectMcp::WorkspaceProjectMcp(HubServices services)
    : services_(std::move(services)),
      approvals_(std::make_shared<settings::ProjectApprovals>(std::nullopt)) {
  // A caller that passes no timer gets the real one; tests can pass a manual one.
  if (!services_.timer) services_.timer = async::real_timer();
}

std::shared_ptr<WorkspaceProjectMcp> WorkspaceProjectMcp::create(HubServices services) {
  return std::shared_ptr<WorkspaceProjectMcp>(new WorkspaceProjectMcp(std::move(services)));
}

// Managers built earlier keep the clients they were given; only later ones get these.
WorkspaceProjectMcp& WorkspaceProjectMcp::with_oauth_clients(
    std::shared_ptr<const OAuthClients> clients) {
  oauth_clients_ = std::move(clients);
  return *this;
}

// Sets approvals_ without taking mu_, and approve_pending reads it the same way, so call this
// before the hub is used from several tasks.
WorkspaceProjectMcp& WorkspaceProjectMcp::with_approvals(
    std::shared_ptr<settings::ProjectApprovals> approvals) {
  approvals_ = std::move(approvals);
  return *this;
}

std::shared_ptr<McpManager> WorkspaceProjectMcp::new_manager() const {
  // Every manager gets a new, empty registry, so the tools of one workspace stay apart from the
  // others' and session_layer can show exactly one project's tools.
  SupervisorServices s{services_.credentials, tools::ToolRegistry(), oauth_clients_,
                       services_.executor, services_.timer};
  return std::make_shared<McpManager>(std::move(s));
}

// Uses nothing of the hub object itself: all it needs comes in through the arguments, and the
// shared pointers keep the manager and pending list alive even when the entry is released
// meanwhile. Callers that work on a listed entry hold its converge lock.
Async<McpStatus> WorkspaceProjectMcp::converge(Converge with, std::string workspace,
                                               std::shared_ptr<McpManager> manager,
                                               std::shared_ptr<Pending> pending) {
  const std::filesystem::path ws(workspace);
  auto read = [ws, sensitive = with.sensitive] {
    return settings::load_project_mcp(settings::project_mcp_file(ws), ws, sensitive.get());
  };
  auto loaded = co_await with.blocking->spawn_blocking(std::move(read));
  // Returns before the manager or the pending list is touched, so an unreadable file leaves the
  // running servers as they were.
  if (!loaded) {
    co_return base::Fail(
        McpError::config(fmt::format("load project mcp: {}", loaded.error().message)));
  }
  auto split = with.approvals->partition(ws, std::move(*loaded));
  for (const auto& [name, server] : split.second) {
    BRELM_WARN(kTarget, "project MCP server is not approved -- not started",
               {{"server", name},
                {"hash", server.hash},
                {"approve", how_to_approve(*with.approvals, ws, name, server.hash)}});
  }
  {
    // The block ends the lock before load_config suspends; a std::mutex must not be held over a
    // co_await that may resume on another thread. Publishing first also lets clients see what
    // awaits approval while the approved servers are still starting.
    std::lock_guard lock(pending->mu);
    pending->servers = std::move(split.second);
  }
  // Merged into an empty configuration, so the result names approved project servers only, and
  // load_config stops a running server that was removed or is no longer approved.
  config::McpConfig merged = settings::merge_project_mcp(config::McpConfig{}, split.first.servers);
  auto loaded_servers = co_await manager->load_config(std::move(merged));
  // A server that fails to load is only logged. The converge still counts as done, so reload and
  // ensure report success and keep the manager with its other servers.
  if (!loaded_servers) {
    BRELM_WARN(kTarget, "project hub load_config error",
               {{"error", sanitize_error(loaded_servers.error())}});
  }
  co_return McpStatus{};
}

// Shuts a manager down in the background, after the converge that may still be filling it. The
// lambda captures nothing and takes its values as parameters, which live in the coroutine frame;
// captures would die with the lambda object while the task still runs.
void WorkspaceProjectMcp::dispose_later(std::optional<async::JoinHandle<void>> task,
                                        std::shared_ptr<McpManager> manager) {
  auto body = [](std::optional<async::JoinHandle<void>> task,
                 std::shared_ptr<McpManager> manager) -> Async<void> {
    if (task) (void)co_await task->join();
    co_await manager->shutdown();
  };
  async::spawn(services_.executor, body(std::move(task), std::move(manager)));
}

// Adds a holder to an existing entry, or inserts `fresh` when there is none; with neither it
// returns null. When `fresh` is still set afterwards, another caller was first. Example: A and B
// both find nothing and build an entry; A's goes in with 1 holder, B then raises it to 2, gets A's
// manager and must dispose of its own.
std::shared_ptr<McpManager> WorkspaceProjectMcp::attach(const std::string& key,
                                                    std::optional<Entry>& fresh) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    ++it->second.holders;
    return it->second.manager;
  }
  if (!fresh) return nullptr;
  // Copied before the entry is moved into the map, since the move leaves the pointer in `fresh`
  // empty.
  auto manager = fresh->manager;
  entries_.emplace(key, std::move(*fresh));
  fresh.reset();
  return manager;
}

// Returns without waiting for the first converge, so the manager may have no servers yet and gains
// them as the task proceeds. Each call counts as one holder and needs one release.
std::shared_ptr<McpManager> WorkspaceProjectMcp::ensure_detached(
    const std::filesystem::path& workspace) {
  const std::string key = settings::normalize_workspace(workspace);
  std::optional<Entry> fresh;
  if (auto existing = attach(key, fresh)) return existing;
  auto manager = new_manager();
  auto pending = std::make_shared<Pending>();
  auto converge_lock = std::make_shared<async::Mutex>();
  auto body = [](Converge with, std::string path, std::shared_ptr<async::Mutex> lock,
                 std::shared_ptr<McpManager> manager,
                 std::shared_ptr<Pending> pending) -> Async<void> {
    // The same lock that reload and reload_all take, so a reload that comes during the first
    // converge does not mix its steps with it.
    auto guard = co_await lock->lock();
    auto done = co_await converge(with, path, manager, pending);
    // The entry stays listed after a failure, and a later reload can fill it; ensure, by contrast,
    // lists nothing and returns the error.
    if (!done) {
      BRELM_WARN(kTarget, "project hub converge failed -- keeping the hub empty",
                 {{"workspace", path}, {"error", sanitize_error(done.error())}});
    }
  };
  async::JoinHandle<void> task = async::spawn(
      services_.executor,
      body(converge_with(), workspace.string(), converge_lock, manager, pending));
  fresh.emplace(Entry{workspace.string(), std::move(manager), std::move(pending),
                      std::move(converge_lock), 1, std::move(task)});
  // mu_ was free since the first lookup, so the map has to be checked again before inserting.
  auto attached = attach(key, fresh);
  // Another caller attached first: this converge's servers go once it ends.
  if (fresh) dispose_later(std::move(fresh->task), std::move(fresh->manager));
  return attached;
}

// Lists the workspace only once its converge has succeeded. Until then no other caller can reach
// the new manager, so the converge needs no lock.
Async<McpResult<std::shared_ptr<McpManager>>> WorkspaceProjectMcp::ensure(
    std::filesystem::path workspace) {
  const std::string key = settings::normalize_workspace(workspace);
  std::optional<Entry> fresh;
  if (auto existing = attach(key, fresh)) co_return existing;
  auto pending = std::make_shared<Pending>();
  auto manager = new_manager();
  auto done = co_await converge(converge_with(), workspace.string(), manager, pending);
  if (!done) {
    co_await manager->shutdown();
    co_return base::Fail(std::move(done).error());
  }
  fresh.emplace(Entry{workspace.string(), std::move(manager), std::move(pending),
                      std::make_shared<async::Mutex>(), 1, std::nullopt});
  auto attached = attach(key, fresh);
  // The converge has already ended here, so there is no task to wait for.
  if (fresh) dispose_later(std::nullopt, std::move(fresh->manager));
  co_return attached;
}

// Gives back one holder: with 2 the count drops to 1 and the manager runs on, with 1 the entry
// goes and the manager is stopped.
Async<void> WorkspaceProjectMcp::release(std::filesystem::path workspace) {
  const std::string key = settings::normalize_workspace(workspace);
  std::optional<Entry> gone;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (it->second.holders > 1) {
        --it->second.holders;
        co_return;
      }
      // Taken out of the map under the lock and stopped after it, since stopping suspends. An
      // ensure that comes in between builds a new hub.
      gone.emplace(std::move(it->second));
      entries_.erase(it);
    }
  }
  if (!gone) {
    BRELM_WARN(kTarget, "release for a workspace with no live hub", {{"workspace", key}});
    co_return;
  }
  // Set for each hub that ensure_detached created, even when its converge is long finished. Such a
  // release returns at once and the stopping happens in the background, while other hubs are
  // stopped before the release returns.
  if (gone->task) {
    dispose_later(std::move(gone->task), std::move(gone->manager));
    co_return;
  }
  co_await gone->manager->shutdown();
}

Async<McpStatus> WorkspaceProjectMcp::reload(std::filesystem::path workspace) {
  const std::string key = settings::normalize_workspace(workspace);
  std::string path;
  std::shared_ptr<McpManager> manager;
  std::shared_ptr<async::Mutex> converge_lock;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      path = it->second.workspace;
      manager = it->second.manager;
      converge_lock = it->second.lock;
      pending = it->second.pending;
    }
  }
  if (!manager) {
    BRELM_WARN(kTarget, "reload for a workspace with no live hub", {{"workspace", key}});
    // A workspace without a hub is no error, so a change notice that comes after the last release
    // does no harm.
    co_return McpStatus{};
  }
  // The copied pointers keep the lock and the manager alive if the entry is released during the
  // wait. The manager is then closed, its load fails, and converge logs that.
  auto guard = co_await converge_lock->lock();
  co_return co_await converge(converge_with(), path, manager, pending);
}

Async<void> WorkspaceProjectMcp::reload_all() {
  struct Snapshot {
    std::string key;
    std::string path;
    std::shared_ptr<McpManager> manager;
    std::shared_ptr<async::Mutex> lock;
    std::shared_ptr<Pending> pending;
  };
  // Copied first so that mu_ is not held while the converges suspend; a workspace added later is
  // not part of this round.
  std::vector<Snapshot> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : entries_) all.push_back({key, e.workspace, e.manager, e.lock, e.pending});
  }
  // One workspace after another; a failure is logged and the next one still gets its turn.
  for (auto& s : all) {
    auto guard = co_await s.lock->lock();
    auto done = co_await converge(converge_with(), s.path, s.manager, s.pending);
    if (!done) {
      BRELM_WARN(kTarget, "hub reload failed -- keeping current",
                 {{"workspace", s.key}, {"error", sanitize_error(done.error())}});
    }
  }
}

// The caller passes the hash it was shown. If a converge has since listed the server under another
// hash, the approval is refused, so nobody approves a definition they have not seen.
Async<McpStatus> WorkspaceProjectMcp::approve_pending(std::filesystem::path workspace,
                                                      std::string name, std::string hash) {
  PendingServers waiting = pending(workspace);
  auto it = waiting.find(name);
  if (it == waiting.end()) {
    co_return base::Fail(
        McpError::config(fmt::format("no pending project MCP server named '{}'", name)));
  }
  if (it->second.hash != hash) {
    co_return base::Fail(McpError::config(fmt::format(
        "project MCP server '{}' changed since it was shown -- review it again", name)));
  }
  auto approvals = approvals_;
  auto write = [approvals, workspace, name, hash] {
    return approvals->approve(workspace, name, hash);
  };
  // The approval has to be stored before the reload, which splits the servers by what is approved
  // at that moment and starts the newly approved one.
  auto persisted = co_await services_.blocking->spawn_blocking(std::move(write));
  if (!persisted) {
    co_return base::Fail(
        McpError::config(fmt::format("persist approval: {}", persisted.error().message)));
  }
  co_return co_await reload(std::move(workspace));
}

// Does not count as a holder, so a release elsewhere can close the returned manager while the
// caller still has it.
std::shared_ptr<McpManager> WorkspaceProjectMcp::manager(
    const std::filesystem::path& workspace) const {
  const std::string key = settings::normalize_workspace(workspace);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.manager;
}

PendingServers WorkspaceProjectMcp::pending(const std::filesystem::path& workspace) const {
  const std::string key = settings::normalize_workspace(workspace);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  // Taken inside mu_; converge takes this lock alone, so the two orders cannot deadlock.
  std::lock_guard inner(it->second.pending->mu);
  return it->second.pending->servers;
}

// Gives the normalized key. When several workspaces have a server of that name, the first key in
// map order wins.
std::optional<std::string> WorkspaceProjectMcp::owning_workspace(std::string_view server) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, e] : entries_) {
    if (e.manager->get(server)) return key;
  }
  return std::nullopt;
}

tools::ProjectLayerView WorkspaceProjectMcp::session_layer(const std::filesystem::path& workspace) {
  auto m = manager(workspace);
  if (!m) return {};
  return tools::ProjectLayerView{m->registry().tools()};
}

Async<void> WorkspaceProjectMcp::shutdown_all() {
  std::map<std::string, Entry, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    // Empties the map in one step whatever the holder counts, so a release that comes later finds
    // no entry and only warns.
    all.swap(entries_);
  }
  for (auto& [key, e] : all) {
    // Aborted before the shutdown so that a first converge still under way does not go on working
    // for a hub that is closing.
    if (e.task) e.task->abort();
    co_await e.manager->shutdown();
    BRELM_DEBUG(kTarget, "project hub shut down", {{"workspace", key}});
  }
}

}  // namespace brelm::mcp
