// Steps 19 and 20 of the assembly: the MCP layers.
#include <fmt/format.h>

#include <utility>

#include "app/internal/steps.h"
#include "async/runtime.h"
#include "config/loader.h"
#include "http/tls_policy.h"
#include "log/log.h"
#include "mcp/discovery.h"
#include "mcp/manager.h"
#include "mcp/project_hub.h"
#include "mcp/redact.h"
#include "mcp/token_exchange.h"
#include "settings/approvals.h"
#include "tools/registry.h"

namespace brelm::app::internal {
namespace {

// The OAuth clients both scopes share. They trust what every outbound
// client of the process trusts (the extra roots of network.extra_ca_file
// included); none when an HTTP client cannot be built here, and then only
// servers that sign in through OAuth fail to connect.
std::shared_ptr<const mcp::OAuthClients> mcp_oauth_clients(boost::asio::any_io_executor executor) {
  mcp::TokenExchangerOptions exchange_options;
  exchange_options.tls = http::tls_policy::snapshot();
  auto exchanger = mcp::DefaultTokenExchanger::create(executor, std::move(exchange_options));
  mcp::DiscoveryOptions discovery_options;
  discovery_options.tls = http::tls_policy::snapshot();
  auto discovery = mcp::DefaultDiscoveryClient::create(executor, std::move(discovery_options));
  if (!exchanger || !discovery) {
    const std::string why = !exchanger ? exchanger.error().message : discovery.error().message;
    BRELM_WARN(kTarget,
               "MCP OAuth clients unavailable -- MCP servers that sign in through OAuth will not "
               "connect",
               {{"error", why}});
    return nullptr;
  }
  auto clients = std::make_shared<mcp::OAuthClients>();
  clients->exchanger = std::move(*exchanger);
  clients->discovery = std::move(*discovery);
  return clients;
}

// The body of "mcp-settings-load": one load of the user's servers.
boost::asio::awaitable<void> mcp_settings_load(std::shared_ptr<mcp::McpManager> manager,
                                               config::McpConfig settings) {
  auto loaded = co_await manager->load_config(std::move(settings));
  if (!loaded) {
    BRELM_ERROR(kTarget, fmt::format("MCP config load error: {}", mcp::sanitize_error(loaded.error())));
  }
}

}  // namespace

boost::asio::awaitable<void> build_mcp_layers(AppServices& s, async::BlockingPool& blocking,
                                              boost::asio::any_io_executor executor,
                                              std::shared_ptr<const base::PlaceSet> sensitive) {
  const std::filesystem::path settings_file = s.config.paths.settings_file;
  const std::shared_ptr<const mcp::OAuthClients> clients = mcp_oauth_clients(executor);

  // 19. User scope: the manager registers its servers' tools beside the
  // built-in ones; the servers start in the background.
  mcp::SupervisorServices services{s.credentials, *s.tool_registry, nullptr, executor,
                                   async::real_timer()};
  s.mcp_manager = std::make_shared<mcp::McpManager>(std::move(services));
  s.mcp_manager->with_oauth_clients(clients);
  auto read_servers = [settings_file] { return config::reload_mcp_settings(settings_file); };
  auto servers = co_await blocking.spawn_blocking(std::move(read_servers));
  if (servers) {
    config::McpConfig settings;
    for (auto& [name, entry] : *servers) settings.servers.insert_or_assign(name, std::move(entry));
    s.mcp_settings_load = spawn_supervised(
        "mcp-settings-load", executor, mcp_settings_load(s.mcp_manager, std::move(settings)));
  } else {
    BRELM_WARN(kTarget, "failed to load MCP settings -- starting with no MCP servers",
               {{"error", servers.error().message}});
  }

  // 20. Project scope: the servers of each workspace's project file that
  // the user approved, started when a session of that workspace needs them.
  // The approvals are the home's, whichever settings file the run was given.
  const std::filesystem::path approvals_file =
      settings::ProjectApprovals::approvals_path_for(config::PathsConfig::under(s.config.paths.home).settings_file);
  auto read_approvals = [approvals_file] { return settings::ProjectApprovals::load(approvals_file); };
  std::shared_ptr<settings::ProjectApprovals> approvals =
      co_await blocking.spawn_blocking(std::move(read_approvals));
  s.project_mcp = mcp::WorkspaceProjectMcp::create(
      mcp::HubServices{s.credentials, executor, &blocking, async::real_timer(), std::move(sensitive)});
  s.project_mcp->with_oauth_clients(clients).with_approvals(std::move(approvals));
}

}  // namespace brelm::app::internal
