#include "mcp/manager.h"

#include <fmt/format.h>

#include "async/sync.h"
#include "async/task_group.h"
#include "log/log.h"
#include "mcp/discovery.h"
#include "mcp/redact.h"
#include "mcp/server_env.h"
#include "mcp/token_exchange.h"
#include "mcp/token_store.h"

namespace brelm::mcp {
namespace {

using mcp_client::McpError;
using mcp_client::McpResult;
using mcp_client::McpStatus;
template <class T>
using Async = boost::asio::awaitable<T>;

constexpr std::string_view kTarget = "mcp_client::manager";

McpError not_found(std::string_view name) {
  return McpError::config(fmt::format("server '{}' not found", name));
}

// Equal after trailing "/" are dropped, ASCII letters compared without case.
bool same_endpoint(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

McpError manager_shut_down() { return McpError::config("MCP manager is shut down"); }

McpManager::McpManager(SupervisorServices services) : services_(std::move(services)) {
  if (!services_.timer) services_.timer = async::real_timer();
}

McpManager& McpManager::with_oauth_clients(std::shared_ptr<const OAuthClients> clients) {
  services_.oauth_clients = std::move(clients);
  return *this;
}

std::shared_ptr<ConnectionSupervisor> McpManager::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = supervisors_.find(name);
  return it == supervisors_.end() ? nullptr : it->second;
}

std::shared_ptr<ConnectionSupervisor> McpManager::take(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = supervisors_.find(name);
  if (it == supervisors_.end()) return nullptr;
  auto out = std::move(it->second);
  supervisors_.erase(it);
  return out;
}

std::vector<McpStatusRow> McpManager::list() const {
  std::lock_guard lock(mu_);
  std::vector<McpStatusRow> rows;
  rows.reserve(supervisors_.size());
  for (const auto& [name, sup] : supervisors_) rows.push_back({name, sup->status()});
  return rows;
}

Async<std::optional<McpError>> McpManager::closed_after_start(
    const std::string& name, std::shared_ptr<ConnectionSupervisor> started) {
  if (!closed()) co_return std::nullopt;
  {
    std::lock_guard lock(mu_);
    auto it = supervisors_.find(name);
    if (it != supervisors_.end() && it->second == started) supervisors_.erase(it);
  }
  (void)co_await started->stop();
  co_return manager_shut_down();
}

Async<McpStatus> McpManager::start_built(std::string name, config::McpServerConfig entry,
                                         std::shared_ptr<ConnectionSupervisor> sup, bool restart) {
  if (restart) {
    BRELM_INFO(kTarget, "MCP server config changed \u2014 restarting", {{"server", name}});
    if (auto old = take(name)) (void)co_await old->stop();
  }
  auto started = co_await sup->start();
  if (auto shut = co_await closed_after_start(name, sup)) co_return base::Fail(std::move(*shut));
  if (!started) {
    if (entry.common().fail_on_startup_error) {
      const std::string why = sanitize_error(started.error());
      BRELM_ERROR(kTarget, "MCP server failed to start (fail_on_startup_error: true) \u2014 it is left out",
                  {{"server", name}, {"error", why}});
      {
        std::lock_guard lock(mu_);
        failed_required_.insert_or_assign(name, why);
      }
      // Its reconnect task would live on unseen.
      (void)co_await sup->stop();
      McpError named = std::move(started).error();
      named.message = "MCP server \"" + name + "\" failed to start: " + named.message;
      co_return base::Fail(std::move(named));
    }
    BRELM_WARN(kTarget,
               restart ? "MCP server failed to restart (non-fatal)"
                       : "MCP server failed to start (non-fatal)",
               {{"server", name}, {"error", sanitize_error(started.error())}});
  }
  std::lock_guard lock(mu_);
  failed_required_.erase(name);
  supervisors_.insert_or_assign(name, std::move(sup));
  co_return McpStatus{};
}

std::vector<std::pair<std::string, std::string>> McpManager::failed_required_starts() const {
  std::lock_guard lock(mu_);
  return {failed_required_.begin(), failed_required_.end()};
}

Async<std::optional<McpError>> McpManager::start_gated(std::shared_ptr<async::Semaphore> gate,
                                                       std::string name,
                                                       config::McpServerConfig entry,
                                                       std::shared_ptr<ConnectionSupervisor> sup,
                                                       bool restart) {
  async::SemaphorePermit permit = co_await gate->acquire();
  McpStatus started = co_await start_built(std::move(name), std::move(entry), std::move(sup), restart);
  if (started) co_return std::nullopt;
  co_return std::move(started).error();
}

Async<McpStatus> McpManager::start_all(std::vector<Start> starts) {
  if (starts.empty()) co_return McpStatus{};
  auto gate = std::make_shared<async::Semaphore>(kConcurrentStarts);
  // A failed start is a value here, not a task's failure: one server's
  // failure must not abort the others' starts half-way.
  async::TaskGroup<std::optional<McpError>> group(services_.executor);
  for (Start& s : starts) {
    group.spawn(start_gated(gate, std::move(s.name), std::move(s.entry), std::move(s.supervisor),
                            s.restart));
  }
  std::vector<async::JoinResult<std::optional<McpError>>> ended = co_await group.join();
  for (auto& end : ended) {
    if (!end) co_return base::Fail(McpError::transport("a server's start did not finish"));
    if (*end) co_return base::Fail(std::move(**end));
  }
  co_return McpStatus{};
}

Async<McpStatus> McpManager::load_config(config::McpConfig config) {
  if (closed()) co_return base::Fail(manager_shut_down());
  auto guard = co_await op_lock_.lock();
  if (closed()) co_return base::Fail(manager_shut_down());

  std::map<std::string, config::McpServerConfig, std::less<>> valid;
  for (auto& [name, entry] : config.servers) {
    if (auto ok = validate_server(name, entry); !ok) {
      BRELM_WARN(kTarget, "skipping invalid MCP server config (others still load)",
                 {{"server", name}, {"error", sanitize_error(ok.error())}});
      continue;
    }
    valid.emplace(name, std::move(entry));
  }
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, sup] : supervisors_) {
      if (!valid.contains(name)) gone.push_back(name);
    }
  }
  for (const auto& name : gone) {
    if (auto sup = take(name)) (void)co_await sup->stop();
  }
  // Every new or changed server's supervisor is built before anything
  // starts: one that cannot be built ends the load with nothing started.
  std::vector<Start> strict;
  std::vector<Start> rest;
  for (auto& [name, entry] : valid) {
    auto running = get(name);
    if (running && running->config() == entry) continue;
    auto made = ConnectionSupervisor::create(name, entry, services_);
    if (!made) co_return base::Fail(std::move(made).error());
    const bool fatal = entry.common().fail_on_startup_error;
    Start start{name, std::move(entry), std::move(*made), running != nullptr};
    (fatal ? strict : rest).push_back(std::move(start));
  }
  // Servers start side by side, each within its handshake limit, so that
  // a slow one holds up only itself. The servers that must start come
  // first; one that fails is the load's error, after the others started.
  auto started = co_await start_all(std::move(strict));
  auto others = co_await start_all(std::move(rest));
  if (!started) co_return started;
  co_return others;
}

Async<McpStatus> McpManager::upsert(std::string name, config::McpServerConfig entry) {
  if (closed()) co_return base::Fail(manager_shut_down());
  auto guard = co_await op_lock_.lock();
  if (closed()) co_return base::Fail(manager_shut_down());
  co_return co_await upsert_locked(std::move(name), std::move(entry));
}

Async<McpStatus> McpManager::upsert_locked(std::string name, config::McpServerConfig entry) {
  if (auto ok = validate_server(name, entry); !ok) co_return ok;
  if (auto old = take(name)) {
    auto stopped = co_await old->stop();
    if (!stopped) {
      BRELM_WARN(kTarget, "old MCP supervisor stop failed (non-fatal)",
                 {{"server", name}, {"error", sanitize_error(stopped.error())}});
    }
  }
  auto made = ConnectionSupervisor::create(name, entry, services_);
  if (!made) co_return base::Fail(std::move(made).error());
  std::shared_ptr<ConnectionSupervisor> sup = std::move(*made);
  {
    std::lock_guard lock(mu_);
    supervisors_.insert_or_assign(name, sup);
  }
  auto started = co_await sup->start();
  if (auto shut = co_await closed_after_start(name, sup)) co_return base::Fail(std::move(*shut));
  if (!started) {
    if (entry.common().fail_on_startup_error) co_return started;
    BRELM_WARN(kTarget, "MCP server failed to start (non-fatal)",
               {{"server", name}, {"error", sanitize_error(started.error())}});
  }
  co_return McpStatus{};
}

Async<McpStatus> McpManager::remove(std::string name) {
  if (closed()) co_return base::Fail(manager_shut_down());
  auto guard = co_await op_lock_.lock();
  if (closed()) co_return base::Fail(manager_shut_down());
  auto sup = take(name);
  if (!sup) co_return base::Fail(not_found(name));
  co_return co_await sup->stop();
}

Async<McpStatus> McpManager::reconnect_server(std::string name) {
  if (closed()) co_return base::Fail(manager_shut_down());
  auto guard = co_await op_lock_.lock();
  if (closed()) co_return base::Fail(manager_shut_down());
  auto sup = get(name);
  if (!sup) co_return base::Fail(not_found(name));
  if (auto stopped = co_await sup->stop(); !stopped) co_return stopped;
  sup->reset_reconnect_attempts();
  auto started = co_await sup->start();
  if (auto shut = co_await closed_after_start(name, sup)) co_return base::Fail(std::move(*shut));
  co_return started;
}

Async<McpStatus> McpManager::set_enabled(std::string name, bool enabled) {
  if (closed()) co_return base::Fail(manager_shut_down());
  auto guard = co_await op_lock_.lock();
  if (closed()) co_return base::Fail(manager_shut_down());
  auto sup = get(name);
  if (!sup) co_return base::Fail(not_found(name));
  if (sup->config().common().enabled == enabled) co_return McpStatus{};
  config::McpServerConfig entry = sup->config();
  entry.common().enabled = enabled;
  co_return co_await upsert_locked(std::move(name), std::move(entry));
}

Async<McpResult<OAuthFlowConfig>> McpManager::oauth_flow(std::string name) {
  auto sup = get(name);
  if (!sup) co_return base::Fail(not_found(name));
  auto prepared = co_await sup->auth().prepare(*services_.credentials);
  if (!prepared) co_return base::Fail(std::move(prepared).error());
  if (auto* flow = std::get_if<OAuthFlowConfig>(&prepared->value)) {
    OAuthFlowConfig out = std::move(*flow);
    out.resource_metadata = sup->resource_metadata_hint();
    co_return out;
  }
  co_return base::Fail(McpError::auth(fmt::format(
      "server '{}' does not require OAuth flow (resolved: {})", name, variant_name(*prepared))));
}

Async<McpStatus> McpManager::sign_out(std::string name) {
  if (!get(name)) co_return base::Fail(not_found(name));
  auto deleted = co_await services_.credentials->delete_record(mcp_credential_key(name));
  if (!deleted) {
    co_return base::Fail(
        McpError::auth(fmt::format("failed to delete oauth token: {}", deleted.error().message)));
  }
  co_return McpStatus{};
}

Async<McpStatus> McpManager::auth_complete(std::string name, AuthCompletion completion) {
  if (!get(name)) co_return base::Fail(not_found(name));
  const std::shared_ptr<const OAuthClients> clients = services_.oauth_clients;
  if (!clients) co_return base::Fail(McpError::not_implemented("OAuth clients not configured"));
  auto sup = get(name);
  if (!sup) co_return base::Fail(not_found(name));
  const auto* http = std::get_if<config::McpHttpConfig>(&sup->config().value);
  if (http == nullptr) {
    co_return base::Fail(McpError::config("oauth complete requires an http server config"));
  }
  const std::string url = http->url;
  auto found = co_await discover(*clients->discovery, url);
  if (!found) co_return base::Fail(std::move(found).error());
  if (!found->metadata.token_endpoint) {
    co_return base::Fail(McpError::auth(
        fmt::format("discovery for '{}' did not return a token_endpoint", name)));
  }
  const std::string endpoint = *found->metadata.token_endpoint;
  if (!same_endpoint(completion.token_url, endpoint)) {
    co_return base::Fail(McpError::auth(fmt::format(
        "token_url mismatch: client supplied '{}' but the server's discovered endpoint is "
        "'{}' \u2014 refusing to exchange",
        completion.token_url, endpoint)));
  }
  auto reply = co_await exchange_authorization_code(
      *clients->exchanger, endpoint, std::move(completion.code),
      std::move(completion.redirect_uri), completion.client_id,
      std::move(completion.code_verifier), std::move(completion.client_secret), *clients->clock);
  if (!reply) co_return base::Fail(std::move(reply).error());
  TokenSet tokens = token_set_from(*reply);
  tokens.client_id = completion.client_id;
  auto saved = co_await token_store_save(*services_.credentials, name, url, tokens);
  if (!saved) co_return saved;
  BRELM_INFO(kTarget, "OAuth flow completed -- tokens stored", {{"server", name}});
  co_return McpStatus{};
}

Async<void> McpManager::shutdown() {
  closed_.store(true);
  std::vector<std::shared_ptr<ConnectionSupervisor>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, sup] : supervisors_) all.push_back(sup);
  }
  for (auto& sup : all) (void)co_await sup->stop();
  all.clear();
  std::map<std::string, std::shared_ptr<ConnectionSupervisor>, std::less<>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(supervisors_);
  }
  // Servers an operation inserted meanwhile: that operation stops them when
  // it sees the manager closed; stop again here in case it already looked.
  for (auto& [name, sup] : left) (void)co_await sup->stop();
}

}  // namespace brelm::mcp
