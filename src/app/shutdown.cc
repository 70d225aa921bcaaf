#include "app/shutdown.h"

#include <utility>

#include "log/log.h"
#include "mcp/manager.h"
#include "mcp/project_hub.h"

namespace brelm::app {
namespace {

boost::asio::awaitable<void> stop_both(std::shared_ptr<mcp::McpManager> manager,
                                       std::shared_ptr<mcp::WorkspaceProjectMcp> hub) {
  if (manager) co_await manager->shutdown();
  if (hub) co_await hub->shutdown_all();
}

}  // namespace

boost::asio::awaitable<void> shutdown_mcp_layers(std::shared_ptr<mcp::McpManager> manager,
                                                 std::shared_ptr<mcp::WorkspaceProjectMcp> hub,
                                                 std::shared_ptr<async::Timer> timer) {
  if (!timer) timer = async::real_timer();
  const base::SteadyTime deadline = timer->now() + kMcpShutdownBound;
  auto both = stop_both(std::move(manager), std::move(hub));
  auto bounded = co_await async::with_deadline(*timer, deadline, std::move(both));
  (void)bounded;  // past the bound the rest is abandoned, silently
}

boost::asio::awaitable<base::Error> kill_mcp_children_after_failed_start(
    base::Error error, std::shared_ptr<mcp::McpManager> manager,
    std::shared_ptr<mcp::WorkspaceProjectMcp> hub, std::shared_ptr<async::Timer> timer) {
  BRELM_ERROR("brelm", "startup failed after MCP layers built -- killing MCP children",
              {{"error", error.message}});
  co_await shutdown_mcp_layers(std::move(manager), std::move(hub), std::move(timer));
  co_return error;
}

}  // namespace brelm::app
