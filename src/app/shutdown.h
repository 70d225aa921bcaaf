// Stopping the MCP layers: their child processes must not outlive a
// start-up that failed, nor the end of a run.
//
// Target of the log events: "brelm".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "async/timer.h"
#include "base/error.h"

namespace brelm::mcp {
class McpManager;           // mcp/manager.h
class WorkspaceProjectMcp;  // mcp/project_hub.h
}  // namespace brelm::mcp

namespace brelm::app {

// The bound on stopping the MCP layers on a failure path.
inline constexpr std::chrono::seconds kMcpShutdownBound{5};

// Within kMcpShutdownBound of `timer`: McpManager::shutdown when there is
// a manager, then WorkspaceProjectMcp::shutdown_all when there is a hub.
// What is still under way at the bound is abandoned (its children are left
// to the process exit). Never fails; logs nothing.
boost::asio::awaitable<void> shutdown_mcp_layers(
    std::shared_ptr<mcp::McpManager> manager, std::shared_ptr<mcp::WorkspaceProjectMcp> hub,
    std::shared_ptr<async::Timer> timer = async::real_timer());

// The start-up failure path once the MCP layers exist: ERROR "startup
// failed after MCP layers built -- killing MCP children" (field `error`),
// shutdown_mcp_layers, then `error` unchanged for the caller to end
// start-up with.
boost::asio::awaitable<base::Error> kill_mcp_children_after_failed_start(
    base::Error error, std::shared_ptr<mcp::McpManager> manager,
    std::shared_ptr<mcp::WorkspaceProjectMcp> hub,
    std::shared_ptr<async::Timer> timer = async::real_timer());

}  // namespace brelm::app
