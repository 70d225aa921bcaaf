// The stop of a run: draining the sessions, killing background jobs and
// the code host, stopping the MCP layers (their child processes must not
// outlive a start-up that failed, nor the end of a run), flushing the
// session logs, and the forced exits.
//
// Target of the log events: "brelm".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "async/timer.h"
#include "base/error.h"

namespace brelm::actor {
class ActorRegistry;  // actor/registry.h
}  // namespace brelm::actor
namespace brelm::code_protocol {
class CodeRuntime;  // code_protocol/runtime.h
}  // namespace brelm::code_protocol
namespace brelm::persistence {
class SessionLogFactory;  // persistence/factory.h
}  // namespace brelm::persistence
namespace brelm::tools {
class JobRegistry;  // tools/job_registry.h
}  // namespace brelm::tools
namespace brelm::trace {
class SidecarHook;  // trace/sidecar.h
}  // namespace brelm::trace
namespace brelm::mcp {
class McpManager;           // mcp/manager.h
class WorkspaceProjectMcp;  // mcp/project_hub.h
}  // namespace brelm::mcp

namespace brelm::app {

class InterruptSignals;  // app/signals.h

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

// The waits of a stop; tests shorten them.
struct ShutdownDurations {
  std::chrono::nanoseconds op_send_limit = std::chrono::seconds(1);  // room for Op::Shutdown
  std::chrono::nanoseconds after_abort = std::chrono::seconds(10);   // the turn after it
  std::chrono::nanoseconds job_grace = std::chrono::seconds(2);       // orderly
  std::chrono::nanoseconds forced_job_grace = std::chrono::seconds(1);
  std::chrono::nanoseconds forced_flush = std::chrono::seconds(1);
  std::chrono::nanoseconds sidecar_flush = std::chrono::seconds(2);  // behaviour sidecars
};

// Ends the process with a status (in production: flush what the process
// must keep, then _exit). Tests record the call instead.
using ProcessExit = std::function<void(int status)>;

// What the stop works on; any handle may be null (that step is skipped).
struct ShutdownHandles {
  std::shared_ptr<actor::ActorRegistry> actors;
  std::shared_ptr<tools::JobRegistry> jobs;
  std::shared_ptr<code_protocol::CodeRuntime> code_runtime;
  std::shared_ptr<mcp::McpManager> mcp_manager;
  std::shared_ptr<mcp::WorkspaceProjectMcp> project_mcp;
  std::shared_ptr<persistence::SessionLogFactory> log_factory;
  std::shared_ptr<trace::SidecarHook> behavior_sidecars;
  std::shared_ptr<async::Timer> timer = async::real_timer();
  ShutdownDurations durations;
  ProcessExit exit;
};

// One session: nothing when it runs no turn. Otherwise the turn is
// interrupted at once, as a client's cancel interrupts it (the text that
// streamed, the interrupted calls' results and the turn's end
// "interrupted" reach the log), and the session stops: INFO "shutdown:
// interrupting the running turn" (`session`), Op::Shutdown with
// op_send_limit for room (WARN "Op::Shutdown send timed out (dispatcher
// wedged?) — proceeding anyway" when it passes), then up to after_abort
// for the turn's end. A stop has a few seconds in all: waiting for a turn
// to finish on its own would leave it cut without an end at the forced
// exit. A session gone meanwhile, or an actor already stopped, ends it
// quietly.
boost::asio::awaitable<void> drain_session_on_shutdown(std::string id, ShutdownHandles handles);

// Drains every session live now, all at once; returns when all are done.
boost::asio::awaitable<void> stop_all_actors(const ShutdownHandles& handles);

// JobRegistry::kill_all with `grace` (INFO "shutdown: killed running
// background jobs", `killed`, when it killed any), then the code host's
// shutdown with the same grace.
boost::asio::awaitable<void> kill_background_jobs(std::chrono::nanoseconds grace,
                                                  const ShutdownHandles& handles);

// The last records into the behaviour sidecars, within `bound` (a stuck
// disk must not hold the exit): WARN "behavior sidecar flush timed out at
// shutdown" past it. Nothing without sidecars.
boost::asio::awaitable<void> flush_behavior_sidecars(std::shared_ptr<trace::SidecarHook> sidecars,
                                                     std::chrono::nanoseconds bound);

// The orderly stop, each step awaited before the next: the sessions (their
// turns interrupted), the jobs and code host (job_grace), the user's MCP
// manager, every workspace's project hub, then the session logs flushed
// and the behaviour sidecars (sidecar_flush).
// Never fails; the caller bounds it.
boost::asio::awaitable<void> shutdown_steps(const ShutdownHandles& handles);

// A forced exit: ERROR `message`, the jobs and code host killed with
// forced_job_grace, the MCP layers stopped within kMcpShutdownBound, the
// session logs and then the behaviour sidecars flushed, each within
// forced_flush (a turn cut short keeps what it wrote), then
// handles.exit(status).
boost::asio::awaitable<void> force_exit(const ShutdownHandles& handles, std::string message,
                                        int status);

// Beside the whole run: the first SIGINT, SIGTERM or SIGHUP logs WARN
// "shutdown in progress — press Ctrl-C again to force quit" (the shutdown
// watcher starts the orderly stop); the next SIGINT or SIGTERM forces the
// exit with ERROR "second interrupt — forcing immediate exit" and status
// 130. A later SIGHUP forces nothing: a closed terminal often hangs up
// twice (the shell passes its own on, the kernel sends one to the
// foreground group), and the second must not cut the orderly stop. When the
// signals cannot be registered: WARN "second-interrupt watcher: signal
// registration failed — disabled" and it ends. `signals`: registered
// ahead; null: registered when first awaited.
boost::asio::awaitable<void> second_interrupt_watcher(
    ShutdownHandles handles, std::shared_ptr<InterruptSignals> signals = nullptr);

}  // namespace brelm::app
